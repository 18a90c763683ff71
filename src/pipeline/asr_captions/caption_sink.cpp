/*
 * Passes caption rows to the orchestrator's emitter and warnings to the application as events; a
 * standard exception while a warning is built or sent is swallowed.
 */
#include "pipeline/asr_captions/caption_sink.hpp"

#include <exception>

namespace pipeline::asr_captions {

void AppSink::caption(orchestrator::CaptionEvent event) { orchestrator::emit_caption(app_, std::move(event)); }

void AppSink::warn(std::string message) {
  try {
    platform::webview::Json payload = platform::webview::Json::object();
    payload["generation"] = generation_;
    payload["message"] = std::move(message);
    (void)app_.emit_json("audio-warning", payload);
  } catch (const std::exception&) {
  }
}

}  // namespace pipeline::asr_captions
