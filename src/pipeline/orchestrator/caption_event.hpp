#pragma once
// The "caption" event: every caption row the user sees, whatever produced it, reaches every window
// as this record. A row is sent again, whole, on each update under the same id, and the page
// replaces what it shows for that id.
//
// The page reads the record by key, in a fixed order, and expects every key on every event: an
// absent optional value is written as null, never left out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pipeline/orchestrator/modes.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/json.hpp"

namespace pipeline::orchestrator {

// How far a row has come; one byte, written as its text.
enum class Phase : std::uint8_t {
  Transcript = 0,  // a transcript only: the row carries no translation
  Partial = 1,     // a partial transcript that may still change
  Asr = 2,         // the finished recognition of a sentence, no translation yet
  Llm = 3,         // the translation, or its failure in `error`
  Tts = 4,         // the synthesised speech is done (or failed): the row is final
};

// "transcript", "partial", "asr", "llm", "tts".
std::string_view to_text(Phase phase) noexcept;

// Milliseconds measured for a row; a producer leaves out what it did not measure.
struct Timings {
  std::optional<std::uint32_t> asr_ms;
  std::optional<std::uint32_t> llm_ms;
  std::optional<std::uint32_t> tts_first_byte_ms;
  std::optional<std::uint32_t> tts_ms;
  std::optional<std::uint32_t> total_ms;
  std::optional<std::uint32_t> lag_ms;
  bool operator==(const Timings&) const = default;
};

struct CaptionEvent {
  std::string id;
  Direction direction = Direction::Outgoing;
  std::string source_text;
  std::string translated_text;
  std::optional<std::string> source_language;
  std::string target_language;
  std::uint64_t at = 0;  // Unix-epoch milliseconds chosen by the producer
  Phase phase = Phase::Transcript;
  Timings timings;
  std::optional<std::string> translated_audio_path;
  std::optional<std::string> source_audio_path;
  std::string segment_id;
  std::optional<std::uint32_t> source_audio_start_ms;
  std::optional<std::uint32_t> source_audio_end_ms;
  std::optional<std::uint64_t> spoken_start_at;
  std::optional<std::uint64_t> spoken_end_at;
  std::optional<std::string> error;
  bool operator==(const CaptionEvent&) const = default;
};

// The bilingual caption of the speech in the room: the same record with the bridge generation of
// its session after every other key.
struct RoomCaptionEvent {
  CaptionEvent caption;
  std::uint64_t room_generation = 0;
};

platform::webview::Json to_json(const Timings& timings);
// The seventeen keys "id" ... "error", in that order.
platform::webview::Json to_json(const CaptionEvent& event);
// The same, then "roomGeneration".
platform::webview::Json to_json(const RoomCaptionEvent& event);

// Sends "caption" to every window and to the application's listeners of that name (invalid UTF-8
// in a text is replaced). A caption that cannot be delivered is dropped: a lost row update must
// never stop its producer.
void emit_caption(const platform::webview::AppHandle& app, CaptionEvent event);
void emit_caption(const platform::webview::AppHandle& app, RoomCaptionEvent event);

}  // namespace pipeline::orchestrator
