/*
 * Turns JSON into a Settings record by way of two kinds of table: one per enumeration, pairing
 * texts with values, and one of the record's keys, pairing each with a small reader function.
 * Parsing starts from a default record and lets the matching readers overwrite it, whether the
 * input is an object or a positional array. The readers throw ReadError, which the command entry
 * points rewrap as OvError with the command's name. The templates exist so that nlohmann's sorted
 * and insertion-ordered JSON types share one implementation; the public overloads at the end
 * merely pick the type. The enumeration tables also drive the conversion back to text.
 */
#include "settings/settings.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <limits>
#include <span>
#include <type_traits>

#include "error/ov_error.hpp"
#include "text/json_strict.hpp"

namespace settings {

namespace {

namespace strict = text::json_strict;

// Being noreturn lets callers end a branch, or a whole non-void function, with this call.
template <class J>
[[noreturn]] void invalid_type(const J& v, std::string_view expected) {
  strict::invalid_type(v, expected);
}

// ---- enumerations ----------------------------------------------------------------------------

template <class E>
struct Variant {
  // A view of a string literal in the tables below, so it stays valid for the whole program.
  std::string_view text;
  E value;
};

// Six texts for five values: "staged" is a second spelling of StagedDoubao. It must stay after
// "staged-doubao", because text_of returns the first entry with the value. Both spellings are
// listed in the error for an unknown text.
constexpr std::array<Variant<EngineMode>, 6> kEngineModes{{
    {"realtime-openai", EngineMode::RealtimeOpenai},
    {"realtime-gemini", EngineMode::RealtimeGemini},
    {"realtime-doubao", EngineMode::RealtimeDoubao},
    {"staged-doubao", EngineMode::StagedDoubao},
    {"staged", EngineMode::StagedDoubao},
    {"staged-openai", EngineMode::StagedOpenai},
}};
constexpr std::array<Variant<IncomingMode>, 3> kIncomingModes{{
    {"full", IncomingMode::Full},
    {"captions-only", IncomingMode::CaptionsOnly},
    {"off", IncomingMode::Off},
}};
constexpr std::array<Variant<CaptionEngine>, 4> kCaptionEngines{{
    {"doubao-s2t", CaptionEngine::DoubaoS2t},
    {"soniox", CaptionEngine::Soniox},
    {"doubao-asr", CaptionEngine::DoubaoAsr},
    {"doubao-hybrid", CaptionEngine::DoubaoHybrid},
}};
// Both readers of this table pass Auto as the fallback, so an unknown route text reads as Auto
// where the other enumerations fail.
constexpr std::array<Variant<RelayRoute>, 3> kRelayRoutes{{
    {"china", RelayRoute::China},
    {"global", RelayRoute::Global},
    {"auto", RelayRoute::Auto},
}};

// Quotes each name and joins them by count. A single name stands alone, as in "unknown variant
// `x`, expected `a`"; the "one of" lead appears only from three names up.
std::string unknown_variant(std::string_view text, std::span<const std::string_view> names) {
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += (names.size() == 2) ? " or " : ", ";
    list += fmt::format("`{}`", names[i]);
  }
  if (names.size() > 2) list = "one of " + list;
  return fmt::format("unknown variant `{}`, expected {}", text, list);
}

// A variant written as its text or as {"text": null}: the index of its name, or none for an unknown
// text when the caller takes every unknown text as a fallback (otherwise that is an error).
template <class J>
std::optional<std::size_t> read_variant_index(const J& v, std::span<const std::string_view> names, bool has_fallback) {
  // Both pointers refer into v and are used only within this call, so nothing is copied.
  const std::string* text = nullptr;
  const J* payload = nullptr;
  if (v.is_string()) {
    text = &v.template get_ref<const std::string&>();
  } else if (v.is_object()) {
    // The size is checked before begin() is dereferenced, since an empty object has no first
    // entry.
    if (v.size() != 1) throw ReadError("invalid value: map, expected map with a single key");
    text = &v.begin().key();
    payload = &v.begin().value();
  } else {
    invalid_type(v, "string or map");
  }
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *text) {
      found = i;
      break;
    }
  }
  // The name is judged before the payload: {"nope": 1} reports the unknown variant, {"full": 1}
  // the payload's type. With a fallback, {"nope": null} yields none, yet {"nope": 1} still fails
  // on the next line.
  if (!found && !has_fallback) throw ReadError(unknown_variant(*text, names));
  if (payload != nullptr && !payload->is_null()) invalid_type(*payload, "unit variant");
  return found;
}

// The type_identity_t keeps the fallback out of template deduction: E comes from the table alone,
// and a plain RelayRoute::Auto can convert to the optional.
template <class J, class E, std::size_t N>
E read_enum(const J& v, const std::array<Variant<E>, N>& table,
            std::type_identity_t<std::optional<E>> fallback = std::nullopt) {
  // Names are copied in table order, so the index found among them is valid for the table too.
  std::array<std::string_view, N> names;
  for (std::size_t i = 0; i < N; ++i) names[i] = table[i].text;
  auto index = read_variant_index(v, names, fallback.has_value());
  // The index is empty only when a fallback was given, so dereferencing the fallback here is
  // sound.
  return index ? table[*index].value : *fallback;
}

// Scans in table order, so the first spelling of a value is its canonical one; a value absent from
// the table gives an empty view.
template <class E, std::size_t N>
std::string_view text_of(E v, const std::array<Variant<E>, N>& table) noexcept {
  for (const auto& entry : table) {
    if (entry.value == v) return entry.text;
  }
  return {};
}

// ---- field readers ---------------------------------------------------------------------------

template <class J>
std::string read_text(const J& v) {
  return strict::read_string(v);
}

// An explicit null gives the same result as a missing key, while any other value has to read as
// text.
template <class J>
std::optional<std::string> read_optional_text(const J& v) {
  if (v.is_null()) return std::nullopt;
  return read_text(v);
}

template <class J>
bool read_flag(const J& v) {
  return strict::read_bool(v);
}

template <class J>
std::int32_t read_i32(const J& v) {
  return strict::read_i32(v);
}

// An empty array is a valid list: for quickPhrases it replaces the six defaults with none. One bad
// item throws and the whole list is lost.
template <class J>
std::vector<std::string> read_texts(const J& v) {
  std::vector<std::string> out;
  // read_array comes before the loop because iterating a nlohmann value also works on objects and
  // scalars, which must not pass as lists.
  out.reserve(strict::read_array(v).size());
  for (const auto& item : v) out.push_back(read_text(item));
  return out;
}

// A plain function pointer is enough, as the readers in the table are lambdas without captures.
template <class J>
using Reader = void (*)(Settings&, const J&);

template <class J>
struct Field {
  std::string_view key;
  Reader<J> read;
};

// The keys in their declared order, which is also the order of the array form.
template <class J>
const std::array<Field<J>, 35>& fields() {
  // Built once for each JSON type, on first use. The position matters as much as the key: uiLocale
  // is element 0, engine 12 and relayRoute 34 of the array form, so inserting in the middle shifts
  // every later value. The size must match the entries exactly: a larger one compiles, but leaves
  // trailing entries with an empty key and a null reader that parse_any could call.
  static const std::array<Field<J>, 35> table{{
      {"uiLocale", [](Settings& s, const J& v) { s.ui_locale = read_text(v); }},
      {"openaiApiKey", [](Settings& s, const J& v) { s.openai_api_key = read_text(v); }},
      {"geminiApiKey", [](Settings& s, const J& v) { s.gemini_api_key = read_text(v); }},
      {"myLanguage", [](Settings& s, const J& v) { s.my_language = read_text(v); }},
      {"theirLanguage", [](Settings& s, const J& v) { s.their_language = read_text(v); }},
      {"realInputDevice", [](Settings& s, const J& v) { s.real_input_device = read_optional_text(v); }},
      {"incomingApp", [](Settings& s, const J& v) { s.incoming_app = read_text(v); }},
      {"incomingMode", [](Settings& s, const J& v) { s.incoming_mode = read_enum(v, kIncomingModes); }},
      {"duckWhileSpeaking", [](Settings& s, const J& v) { s.duck_while_speaking = read_flag(v); }},
      {"echoCancellation", [](Settings& s, const J& v) { s.echo_cancellation = read_flag(v); }},
      {"externalEchoProcessing", [](Settings& s, const J& v) { s.external_echo_processing = read_flag(v); }},
      {"externalEchoOutputUid", [](Settings& s, const J& v) { s.external_echo_output_uid = read_optional_text(v); }},
      {"engine", [](Settings& s, const J& v) { s.engine = read_enum(v, kEngineModes); }},
      {"captionEngine", [](Settings& s, const J& v) { s.caption_engine = read_enum(v, kCaptionEngines); }},
      {"arkApiKey", [](Settings& s, const J& v) { s.ark_api_key = read_text(v); }},
      {"doubaoLlmModel", [](Settings& s, const J& v) { s.doubao_llm_model = read_text(v); }},
      {"openspeechAppId", [](Settings& s, const J& v) { s.openspeech_app_id = read_text(v); }},
      {"openspeechAccessToken", [](Settings& s, const J& v) { s.openspeech_access_token = read_text(v); }},
      {"doubaoAsrResourceId", [](Settings& s, const J& v) { s.doubao_asr_resource_id = read_text(v); }},
      {"doubaoTtsResourceId", [](Settings& s, const J& v) { s.doubao_tts_resource_id = read_text(v); }},
      {"sonioxApiKey", [](Settings& s, const J& v) { s.soniox_api_key = read_text(v); }},
      {"doubaoVoice", [](Settings& s, const J& v) { s.doubao_voice = read_text(v); }},
      {"doubaoHotWords", [](Settings& s, const J& v) { s.doubao_hot_words = read_text(v); }},
      {"doubaoGlossary", [](Settings& s, const J& v) { s.doubao_glossary = read_text(v); }},
      {"doubaoCorrectWords", [](Settings& s, const J& v) { s.doubao_correct_words = read_text(v); }},
      {"doubaoBoostingTableId", [](Settings& s, const J& v) { s.doubao_boosting_table_id = read_text(v); }},
      {"doubaoRegexCorrectTableId", [](Settings& s, const J& v) { s.doubao_regex_correct_table_id = read_text(v); }},
      {"doubaoGlossaryTableId", [](Settings& s, const J& v) { s.doubao_glossary_table_id = read_text(v); }},
      {"quickPhrases", [](Settings& s, const J& v) { s.quick_phrases = read_texts(v); }},
      {"doubaoCustomVoiceId", [](Settings& s, const J& v) { s.doubao_custom_voice_id = read_text(v); }},
      {"doubaoCustomVoiceResourceId",
       [](Settings& s, const J& v) { s.doubao_custom_voice_resource_id = read_text(v); }},
      {"doubaoCustomVoiceIsClone", [](Settings& s, const J& v) { s.doubao_custom_voice_is_clone = read_flag(v); }},
      {"doubaoDenoise", [](Settings& s, const J& v) { s.doubao_denoise = read_flag(v); }},
      {"doubaoSpeechRate", [](Settings& s, const J& v) { s.doubao_speech_rate = read_i32(v); }},
      {"relayRoute", [](Settings& s, const J& v) { s.relay_route = read_enum(v, kRelayRoutes, RelayRoute::Auto); }},
  }};
  return table;
}

template <class J>
Settings parse_any(const J& value) {
  Settings out;  // every key at its default; the ones present overwrite
  const auto& table = fields<J>();
  if (value.is_object()) {
    // With several bad values, the first one visited decides the error. For {"uiLocale": 1,
    // "engine": null}, nlohmann::json iterates in sorted order and reports engine, while
    // ordered_json keeps the input order and reports uiLocale.
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (const auto& f : table) {
        if (f.key == it.key()) {
          f.read(out, it.value());
          break;
        }
      }
    }
    return out;
  }
  if (value.is_array()) {
    // A shorter array is accepted: ["fr"] sets only ui_locale and leaves the other fields at their
    // defaults. With 36 elements the record fails before any is read.
    if (value.size() > table.size()) {
      throw ReadError(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    for (std::size_t i = 0; i < value.size(); ++i) table[i].read(out, value[i]);
    return out;
  }
  // Null ends here as well, so it is an error, whereas {} and [] both give the default record.
  invalid_type(value, "struct Settings");
}

template <class J>
Settings from_args_any(const J& args, std::string_view command) {
  // Builds the exception without throwing it, so that each throw stays visible at its call site.
  auto fail = [&](const std::string& reason) {
    return OvError::other(fmt::format("invalid args `settings` for command `{}`: {}", command, reason));
  };
  // This must precede the lookup below: operator[] on a const nlohmann object requires the key to
  // exist. For a command named start, the text reads "invalid args `settings` for command `start`:
  // command start missing required key settings".
  if (!args.is_object() || !args.contains("settings")) {
    throw fail(fmt::format("command {} missing required key settings", command));
  }
  try {
    return parse_any(args["settings"]);
  } catch (const ReadError& e) {
    throw fail(e.what());
  }
}

}  // namespace

// Also the default initialiser of Settings::quick_phrases, so each default record gets its own
// list.
std::vector<std::string> default_quick_phrases() {
  return {"好的。", "是的。", "请稍等。", "能再说一遍吗？", "请说慢一点。", "谢谢。"};
}

// Reading "staged" and writing it back through here yields "staged-doubao".
std::string_view to_text(EngineMode v) noexcept { return text_of(v, kEngineModes); }
std::string_view to_text(IncomingMode v) noexcept { return text_of(v, kIncomingModes); }
std::string_view to_text(CaptionEngine v) noexcept { return text_of(v, kCaptionEngines); }
std::string_view to_text(RelayRoute v) noexcept { return text_of(v, kRelayRoutes); }

// The switch has no default label, so a compiler warning can point out an enumerator added without
// a name. The return after it covers a value outside the enumeration.
std::string_view debug_name(EngineMode v) noexcept {
  switch (v) {
    case EngineMode::RealtimeOpenai:
      return "RealtimeOpenai";
    case EngineMode::RealtimeGemini:
      return "RealtimeGemini";
    case EngineMode::RealtimeDoubao:
      return "RealtimeDoubao";
    case EngineMode::StagedDoubao:
      return "StagedDoubao";
    case EngineMode::StagedOpenai:
      return "StagedOpenai";
  }
  return {};
}
std::string_view debug_name(IncomingMode v) noexcept {
  switch (v) {
    case IncomingMode::Full:
      return "Full";
    case IncomingMode::CaptionsOnly:
      return "CaptionsOnly";
    case IncomingMode::Off:
      return "Off";
  }
  return {};
}
std::string_view debug_name(CaptionEngine v) noexcept {
  switch (v) {
    case CaptionEngine::DoubaoS2t:
      return "DoubaoS2t";
    case CaptionEngine::Soniox:
      return "Soniox";
    case CaptionEngine::DoubaoAsr:
      return "DoubaoAsr";
    case CaptionEngine::DoubaoHybrid:
      return "DoubaoHybrid";
  }
  return {};
}
std::string_view debug_name(RelayRoute v) noexcept {
  switch (v) {
    case RelayRoute::China:
      return "China";
    case RelayRoute::Global:
      return "Global";
    case RelayRoute::Auto:
      return "Auto";
  }
  return {};
}

// Both overloads instantiate the same template, so the two JSON types accept the same records.
Settings parse(const nlohmann::json& value) { return parse_any(value); }
Settings parse(const nlohmann::ordered_json& value) { return parse_any(value); }

EngineMode parse_engine_mode(const nlohmann::json& v) { return read_enum(v, kEngineModes); }
IncomingMode parse_incoming_mode(const nlohmann::json& v) { return read_enum(v, kIncomingModes); }
CaptionEngine parse_caption_engine(const nlohmann::json& v) { return read_enum(v, kCaptionEngines); }
// Uses the same fallback as the relayRoute entry of the key table; change the two together, or a
// route would read differently alone and inside a record.
RelayRoute parse_relay_route(const nlohmann::json& v) { return read_enum(v, kRelayRoutes, RelayRoute::Auto); }

// Without a fallback an unknown text throws, so the returned optional always holds an index here.
std::size_t read_unit_variant(const nlohmann::json& v, std::span<const std::string_view> names) {
  return *read_variant_index(v, names, false);
}
std::size_t read_unit_variant(const nlohmann::ordered_json& v, std::span<const std::string_view> names) {
  return *read_variant_index(v, names, false);
}

Settings from_command_args(const nlohmann::json& args, std::string_view command) {
  return from_args_any(args, command);
}
Settings from_command_args(const nlohmann::ordered_json& args, std::string_view command) {
  return from_args_any(args, command);
}

// nlohmann finds these by argument-dependent lookup, so they must stay in the namespace of
// Settings. The record is parsed in full before the assignment, which leaves out unchanged when
// parsing throws.
void from_json(const nlohmann::json& j, Settings& out) { out = parse_any(j); }
void from_json(const nlohmann::ordered_json& j, Settings& out) { out = parse_any(j); }

}  // namespace settings
