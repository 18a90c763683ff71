#pragma once

#include <string_view>

namespace audio::process::native {

// Makes the named device the system's default output (output true) or input. Throws
// OvError::AudioDeviceFailed with the native layer's sentence when that fails.
void set_echo_route_device(bool output, std::string_view name);
// The same for the device with this UID, so a device sharing its name with another is still the
// one changed to (and back to).
void set_echo_route_device_uid(bool output, std::string_view uid);

}  // namespace audio::process::native
