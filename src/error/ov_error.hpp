#pragma once
// The one error type of the application. Its display text is what a command hands to the page,
// which matches some of these texts exactly, so they are part of the contract with the UI.
//
// Fallible code throws OvError (coroutines propagate it the same way); the command dispatcher
// turns it into the reply's error text. Audio callbacks never throw.

#include <exception>
#include <string>
#include <string_view>
#include <system_error>

#include "text/debug_quoted.hpp"

namespace error {

// An HTTP client failure, kept whole until displayed.
struct HttpError {
  std::string message;
};

// A JSON reading or writing failure, kept whole until displayed.
struct JsonError {
  std::string message;
};

class OvError : public std::exception {
 public:
  enum class Kind {
    AudioDeviceFailed,
    DeviceNotFound,
    OpenAiApi,
    OpenAiKeyMissing,
    VadFailed,
    DecoderFailed,
    ResampleFailed,
    AlreadyRunning,
    NotRunning,
    SettingsInvalid,
    Io,
    Http,
    Json,
    Other,
  };

  static OvError audio_device_failed(std::string text) { return {Kind::AudioDeviceFailed, std::move(text)}; }
  static OvError device_not_found(std::string name) { return {Kind::DeviceNotFound, std::move(name)}; }
  static OvError openai_api(std::string text) { return {Kind::OpenAiApi, std::move(text)}; }
  static OvError openai_key_missing() { return {Kind::OpenAiKeyMissing, {}}; }
  static OvError vad_failed(std::string text) { return {Kind::VadFailed, std::move(text)}; }
  static OvError decoder_failed(std::string text) { return {Kind::DecoderFailed, std::move(text)}; }
  static OvError resample_failed(std::string text) { return {Kind::ResampleFailed, std::move(text)}; }
  static OvError already_running() { return {Kind::AlreadyRunning, {}}; }
  static OvError not_running() { return {Kind::NotRunning, {}}; }
  static OvError settings_invalid(std::string text) { return {Kind::SettingsInvalid, std::move(text)}; }
  static OvError other(std::string text) { return {Kind::Other, std::move(text)}; }

  // The conversions that let I/O, HTTP and JSON failures propagate as OvError.
  OvError(std::error_code io);           // NOLINT(google-explicit-constructor)
  OvError(const std::system_error& io);  // NOLINT(google-explicit-constructor)
  OvError(HttpError http);               // NOLINT(google-explicit-constructor)
  OvError(JsonError json);               // NOLINT(google-explicit-constructor)

  Kind kind() const noexcept { return kind_; }
  // The variant's own payload: the text, the device name, or the wrapped error's message.
  const std::string& payload() const noexcept { return payload_; }
  // The I/O error a Kind::Io carries.
  std::error_code io_code() const noexcept { return io_; }

  // The display text, exactly as the page sees it.
  std::string display() const;
  const char* what() const noexcept override { return display_.c_str(); }

 private:
  OvError(Kind kind, std::string payload);
  Kind kind_;
  std::string payload_;
  std::error_code io_;
  std::string display_;
};

using text::debug_quoted;

// The display text of an I/O error: the system's description and its numeric code.
std::string io_error_text(std::error_code code);

}  // namespace error

using error::OvError;
