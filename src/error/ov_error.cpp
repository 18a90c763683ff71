/*
 * Turns a failure kind, its payload and an optional I/O code into one display text. The
 * constructors call render once, while the error is being built, and both display() and what()
 * then read the stored result. That lets what() stay noexcept and return a pointer that lives as
 * long as the error.
 */
#include "error/ov_error.hpp"

#include <fmt/format.h>

#include "text/debug_quoted.hpp"

namespace error {

namespace {

std::string render(OvError::Kind kind, const std::string& payload, std::error_code io) {
  using K = OvError::Kind;
  switch (kind) {
    case K::AudioDeviceFailed:
      return "audio device error: " + payload;
    case K::DeviceNotFound:
      return "no device matched the name " + text::debug_quoted(payload);
    case K::OpenAiApi:
      return "openai api error: " + payload;
    case K::OpenAiKeyMissing:
      return "openai api key not configured";
    case K::VadFailed:
      return "vad model failed: " + payload;
    case K::DecoderFailed:
      return "decoder error: " + payload;
    case K::ResampleFailed:
      return "resample error: " + payload;
    case K::AlreadyRunning:
      return "Orvenna is already running";
    case K::NotRunning:
      return "Orvenna is not running";
    case K::SettingsInvalid:
      return "settings error: " + payload;
    case K::Io:
      return "io: " + io_error_text(io);
    case K::Http:
      return "http: " + payload;
    case K::Json:
      return "json: " + payload;
    case K::Other:
      return payload;
  }
  return payload;
}

}  // namespace

// Members initialise in declaration order, so io_ is already default-constructed when render
// receives it; display_ has to stay declared last.
OvError::OvError(Kind kind, std::string payload)
    : kind_(kind), payload_(std::move(payload)), display_(render(kind_, payload_, io_)) {}

// payload_ holds the bare message, while display_ adds prefix and number: on Linux ENOENT gives
// "No such file or directory" and "io: No such file or directory (os error 2)".
OvError::OvError(std::error_code io)
    : kind_(Kind::Io), payload_(io.message()), io_(io), display_(render(kind_, payload_, io_)) {}

OvError::OvError(const std::system_error& io) : OvError(io.code()) {}

OvError::OvError(HttpError http) : OvError(Kind::Http, std::move(http.message)) {}

OvError::OvError(JsonError json) : OvError(Kind::Json, std::move(json.message)) {}

std::string OvError::display() const { return display_; }

std::string io_error_text(std::error_code code) {
  // A code from another category, such as a library's own, yields its message alone, because its
  // number is not an operating-system error.
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return fmt::format("{} (os error {})", code.message(), code.value());
  }
  return code.message();
}

}  // namespace error
