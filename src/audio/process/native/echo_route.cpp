/*
 * Changes the system's default input or output device through the native setters, with the flag
 * and the kind of key choosing one of four and a shared helper turning failure into an exception.
 */
#include "audio/process/native/echo_route.hpp"
#include "text/utf8.hpp"

#include <cstring>
#include <string>

#include "audio/native/native.hpp"
#include "error/ov_error.hpp"

namespace audio::process::native {

namespace {

using Setter = bool (*)(const char*, char*, size_t);

void set_default(Setter setter, std::string_view key) {
  // The setter takes a C string, which an embedded NUL would cut to a shorter name.
  if (key.find('\0') != std::string_view::npos) throw OvError::audio_device_failed("Invalid audio device name");
  std::string c_key(key);
  char message[512] = {};
  if (!setter(c_key.c_str(), message, sizeof message))
    throw OvError::audio_device_failed(text::utf8::to_lossy({message, strnlen(message, sizeof message)}));
}

}  // namespace

void set_echo_route_device(bool output, std::string_view name) {
  set_default(output ? ov_set_default_output : ov_set_default_input, name);
}

void set_echo_route_device_uid(bool output, std::string_view uid) {
  set_default(output ? ov_set_default_output_uid : ov_set_default_input_uid, uid);
}

}  // namespace audio::process::native
