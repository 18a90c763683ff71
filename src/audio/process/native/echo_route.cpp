#include "audio/process/native/echo_route.hpp"
#include "text/utf8.hpp"

#include <cstring>
#include <string>

#include "audio/native/native.hpp"
#include "error/ov_error.hpp"

namespace audio::process::native {

void set_echo_route_device(bool output, std::string_view name) {
  if (name.find('\0') != std::string_view::npos) throw OvError::audio_device_failed("Invalid audio device name");
  std::string c_name(name);
  char message[512] = {};
  bool ok = output ? ov_set_default_output(c_name.c_str(), message, sizeof message)
                   : ov_set_default_input(c_name.c_str(), message, sizeof message);
  if (!ok) throw OvError::audio_device_failed(text::utf8::to_lossy({message, strnlen(message, sizeof message)}));
}

}  // namespace audio::process::native
