/*
 * Turns caption records into JSON and sends them to the page under one event name. The room
 * variant builds on the plain one, so both keep the same leading keys, and both senders swallow
 * delivery errors.
 */
#include "pipeline/orchestrator/caption_event.hpp"

#include <exception>

namespace pipeline::orchestrator {

namespace {

using platform::webview::Json;

template <class T>
Json or_null(const std::optional<T>& value) {
  // Tests for presence, not for zero: a measured 0 ms is written as 0, and only an unset value
  // becomes null.
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

std::string_view to_text(Phase phase) noexcept {
  switch (phase) {
    case Phase::Transcript:
      return "transcript";
    case Phase::Partial:
      return "partial";
    case Phase::Asr:
      return "asr";
    case Phase::Llm:
      return "llm";
    case Phase::Tts:
      return "tts";
  }
  // Reached only by a value outside the enumeration, since each enumerator returns above.
  return "transcript";
}

Json to_json(const Timings& t) {
  Json j = Json::object();
  j["asrMs"] = or_null(t.asr_ms);
  j["llmMs"] = or_null(t.llm_ms);
  j["ttsFirstByteMs"] = or_null(t.tts_first_byte_ms);
  j["ttsMs"] = or_null(t.tts_ms);
  j["totalMs"] = or_null(t.total_ms);
  j["lagMs"] = or_null(t.lag_ms);
  return j;
}

Json to_json(const CaptionEvent& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["direction"] = to_text(e.direction);
  j["sourceText"] = e.source_text;
  j["translatedText"] = e.translated_text;
  j["sourceLanguage"] = or_null(e.source_language);
  j["targetLanguage"] = e.target_language;
  j["at"] = e.at;
  j["phase"] = to_text(e.phase);
  j["timings"] = to_json(e.timings);
  j["translatedAudioPath"] = or_null(e.translated_audio_path);
  j["sourceAudioPath"] = or_null(e.source_audio_path);
  j["segmentId"] = e.segment_id;
  j["sourceAudioStartMs"] = or_null(e.source_audio_start_ms);
  j["sourceAudioEndMs"] = or_null(e.source_audio_end_ms);
  j["spokenStartAt"] = or_null(e.spoken_start_at);
  j["spokenEndAt"] = or_null(e.spoken_end_at);
  j["error"] = or_null(e.error);
  return j;
}

Json to_json(const RoomCaptionEvent& e) {
  // A key added to the plain caption appears here too, ahead of roomGeneration.
  Json j = to_json(e.caption);
  j["roomGeneration"] = e.room_generation;
  return j;
}

void emit_caption(const platform::webview::AppHandle& app, CaptionEvent event) {
  // The conversion sits inside the try as well, so an error while building the record also costs
  // only this one update.
  try {
    (void)app.emit_json("caption", to_json(event));
  } catch (const std::exception&) {
    // Dropped on purpose; see the header.
  }
}

void emit_caption(const platform::webview::AppHandle& app, RoomCaptionEvent event) {
  try {
    (void)app.emit_json("caption", to_json(event));
  } catch (const std::exception&) {
  }
}

}  // namespace pipeline::orchestrator
