/*
 * Carries out the audio steps of a bridge start by calling the functions stored in the backend
 * record. Each call first passes a check that the function is set, so a missing part ends in an
 * OvError naming it. The stages keep no state: the route snapshot from the preflight is handed
 * back by the caller to the post-open check, which compares against it.
 */
#include "pipeline/orchestrator/audio_stages.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "error/ov_error.hpp"
#include "text/utf8.hpp"

namespace pipeline::orchestrator {

namespace {

// Calling an empty std::function would throw std::bad_function_call, which handlers for OvError
// would miss. The result refers to the member inside the backend record, so that record must
// outlive the call made through it.
template <class F>
const F& require(const F& f, const char* what) {
  if (!f) throw OvError::audio_device_failed(fmt::format("{} is not available in this build", what));
  return f;
}

}  // namespace

audio::route::RouteSnapshot route_preflight(const AudioBackend& audio, const std::string& incoming_app,
                                            const std::optional<std::string>& real_input_device,
                                            const std::optional<std::string>& override_uid, bool external_processing) {
  auto listing = require(audio.list_devices, "the device listing")();
  const bool has_virtual = std::any_of(listing.outputs.begin(), listing.outputs.end(),
                                       [](const auto& d) { return d.name == kVirtualMicrophoneName; });
  if (!has_virtual) {
    throw OvError::audio_device_failed("Install the Orvenna Microphone in Settings > Audio, then retry.");
  }
  // `true` asks for the route preflight log line.
  auto outputs = require(audio.meeting_outputs, "the meeting output reading")(incoming_app, true);
  return audio::route::RouteSnapshot::build(listing, real_input_device, override_uid, external_processing,
                                            std::move(outputs));
}

void validate_meeting_output(const AudioBackend& audio, const std::string& incoming_app,
                             const std::string& output_name) {
  // The native call takes C strings, which end at the first NUL: a longer name would be validated
  // as its shortened form.
  if (incoming_app.find('\0') != std::string::npos) throw OvError::audio_device_failed("Invalid application ID");
  if (output_name.find('\0') != std::string::npos) throw OvError::audio_device_failed("Invalid output name");
  // Zero-filled, so a validator that refuses without writing a message yields an empty text
  // instead of stray bytes.
  std::array<char, 512> error{};
  if (require(audio.validate_output, "meeting output validation")(incoming_app.c_str(), output_name.c_str(),
                                                                  error.data(), error.size())) {
    return;
  }
  // strnlen stops at the buffer's end even if no terminator was written. The native bytes need not
  // be valid UTF-8, hence the lossy conversion.
  const std::string_view message(error.data(), strnlen(error.data(), error.size()));
  throw OvError::audio_device_failed(text::utf8::to_lossy(message));
}

// `aec` is passed on as the backend's voice-processing switch. The caller owns the stream, and
// destroying it stops the capture.
std::unique_ptr<CaptureStream> open_microphone(const AudioBackend& audio, const std::string& name, bool aec) {
  return require(audio.open_input, "microphone capture")(name, aec);
}

ProcessCapture open_meeting_capture(const AudioBackend& audio, const std::string& incoming_app, bool mute,
                                    std::optional<std::string> output_name) {
  return require(audio.open_process, "meeting audio capture")(incoming_app, mute, std::move(output_name));
}

audio::route::RouteSnapshot post_open_check(const AudioBackend& audio, const audio::route::RouteSnapshot& before,
                                            const std::string& incoming_app,
                                            const std::function<void(std::chrono::milliseconds)>& sleep) {
  audio::route::RouteReaders readers;
  // The check for a missing function runs when the reader is called, inside the try below, so its
  // error gets the route-changed sentence in front too.
  readers.listing = [&] { return require(audio.list_devices, "the device listing")(); };
  readers.meeting_outputs = [&](std::string_view bundle, bool log) {
    return require(audio.meeting_outputs, "the meeting output reading")(bundle, log);
  };
  readers.sleep = sleep;
  try {
    return audio::route::RouteSnapshot::settle_startup(before, incoming_app, readers);
  } catch (const audio::route::RouteChanged&) {
    // A plain rethrow keeps the exception's type, so callers can still tell a moved route from a
    // failed reading.
    throw;
  } catch (const OvError& e) {
    throw OvError::audio_device_failed(fmt::format("{} {}", audio::route::kRouteChangedText, e.display()));
  }
}

}  // namespace pipeline::orchestrator
