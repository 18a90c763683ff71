#pragma once

#include <string_view>

namespace audio::process::native {

// Makes the named device the system's default output (output true) or input. Throws
// OvError::AudioDeviceFailed with the native layer's sentence when that fails.
void set_echo_route_device(bool output, std::string_view name);

}  // namespace audio::process::native
