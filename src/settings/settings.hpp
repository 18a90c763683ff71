#pragma once
// The user's settings as the page sends them with a start. The application only reads the record:
// a missing key takes its default, an unknown key is ignored, and a known key with a value of the
// wrong type fails the whole record.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "text/json_strict.hpp"

namespace settings {

enum class EngineMode { RealtimeOpenai, RealtimeGemini, RealtimeDoubao, StagedDoubao, StagedOpenai };
enum class IncomingMode { Full, CaptionsOnly, Off };
enum class CaptionEngine { DoubaoS2t, Soniox, DoubaoAsr, DoubaoHybrid };
enum class RelayRoute { China, Global, Auto };

// The canonical text of a variant ("staged-doubao", "captions-only", ...).
std::string_view to_text(EngineMode v) noexcept;
std::string_view to_text(IncomingMode v) noexcept;
std::string_view to_text(CaptionEngine v) noexcept;
std::string_view to_text(RelayRoute v) noexcept;

// The variant's name as log lines print it ("RealtimeDoubao", "CaptionsOnly", ...).
std::string_view debug_name(EngineMode v) noexcept;
std::string_view debug_name(IncomingMode v) noexcept;
std::string_view debug_name(CaptionEngine v) noexcept;
std::string_view debug_name(RelayRoute v) noexcept;

// A value that does not read as the record (or as one of its enumerations). what() is the reason
// exactly as the page sees it after the command prefix, e.g.
// "invalid type: null, expected a string" or "unknown variant `Staged`, expected one of ...".
// The strict reader's own error, so its typed reads need no translation.
using ReadError = text::json_strict::Error;

// The six built-in quick phrases, in order.
std::vector<std::string> default_quick_phrases();

struct Settings {
  std::string ui_locale = "en";
  std::string openai_api_key;
  std::string gemini_api_key;
  std::string my_language = "en";
  std::string their_language = "zh";
  std::optional<std::string> real_input_device;
  std::string incoming_app;
  IncomingMode incoming_mode = IncomingMode::CaptionsOnly;
  bool duck_while_speaking = false;
  bool echo_cancellation = false;
  bool external_echo_processing = false;
  std::optional<std::string> external_echo_output_uid;
  EngineMode engine = EngineMode::RealtimeDoubao;
  CaptionEngine caption_engine = CaptionEngine::DoubaoS2t;
  std::string ark_api_key;
  std::string doubao_llm_model;
  std::string openspeech_app_id;
  std::string openspeech_access_token;
  std::string doubao_asr_resource_id;
  std::string doubao_tts_resource_id;
  std::string soniox_api_key;
  std::string doubao_voice;
  std::string doubao_hot_words;
  std::string doubao_glossary;
  std::string doubao_correct_words;
  std::string doubao_boosting_table_id;
  std::string doubao_regex_correct_table_id;
  std::string doubao_glossary_table_id;
  std::vector<std::string> quick_phrases = default_quick_phrases();
  std::string doubao_custom_voice_id;
  std::string doubao_custom_voice_resource_id;
  bool doubao_custom_voice_is_clone = false;
  bool doubao_denoise = true;
  std::int32_t doubao_speech_rate = 0;
  RelayRoute relay_route = RelayRoute::Auto;

  bool operator==(const Settings&) const = default;
};

// Reads the record from an object (keys by name) or an array (values in declared key order).
// Throws ReadError with the reader's reason; nothing partial is returned.
Settings parse(const nlohmann::json& value);
Settings parse(const nlohmann::ordered_json& value);

// Reads one enumeration from a string or from a one-key object {"variant": null}. Throws ReadError.
EngineMode parse_engine_mode(const nlohmann::json& value);
IncomingMode parse_incoming_mode(const nlohmann::json& value);
CaptionEngine parse_caption_engine(const nlohmann::json& value);
RelayRoute parse_relay_route(const nlohmann::json& value);

// Reads any other unit-variant enumeration by the same rules: its text, or {"text": null}; a value
// neither string nor map, a map of other than one key, an unknown text (the reason lists `names`:
// "`a` or `b`" for two, "one of `a`, `b`, `c`" for more) and a non-null payload fail. Returns the
// index of the name in `names`. Throws ReadError.
std::size_t read_unit_variant(const nlohmann::json& value, std::span<const std::string_view> names);
std::size_t read_unit_variant(const nlohmann::ordered_json& value, std::span<const std::string_view> names);

// Reads the "settings" argument of a command. Throws OvError::other with the command framework's
// text: "invalid args `settings` for command `<command>`: <reason>".
Settings from_command_args(const nlohmann::json& args, std::string_view command);
Settings from_command_args(const nlohmann::ordered_json& args, std::string_view command);

// So that json::get<Settings>() and friends work.
void from_json(const nlohmann::json& j, Settings& out);
void from_json(const nlohmann::ordered_json& j, Settings& out);

}  // namespace settings
