/*
 * Tests how a settings record is read from JSON, given either as an object with named keys or as
 * an array in the declared order. Missing values take their defaults, unknown keys are ignored,
 * and a value of the wrong kind throws ReadError. from_command_args takes the record out of a
 * command's arguments and reports a failure as an OvError that names the command. The failure
 * texts are compared in full, so changing the wording in the parser means changing it here too.
 */
#include "settings/settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "error/ov_error.hpp"

namespace {

using nlohmann::json;
using settings::Settings;

TEST(Settings, EmptyObjectGivesEveryDefault) {
  Settings s = settings::parse(json::object());
  EXPECT_EQ(s.ui_locale, "en");
  EXPECT_EQ(s.my_language, "en");
  EXPECT_EQ(s.their_language, "zh");
  // The optional fields start with no value at all, which is not the same as an empty text.
  EXPECT_FALSE(s.real_input_device.has_value());
  EXPECT_FALSE(s.external_echo_output_uid.has_value());
  EXPECT_EQ(s.incoming_mode, settings::IncomingMode::CaptionsOnly);
  EXPECT_EQ(s.engine, settings::EngineMode::RealtimeDoubao);
  EXPECT_EQ(s.caption_engine, settings::CaptionEngine::DoubaoS2t);
  EXPECT_TRUE(s.doubao_denoise);
  EXPECT_EQ(s.doubao_speech_rate, 0);
  EXPECT_EQ(s.relay_route, settings::RelayRoute::Auto);
  EXPECT_EQ(s.quick_phrases,
            (std::vector<std::string>{"好的。", "是的。", "请稍等。", "能再说一遍吗？", "请说慢一点。", "谢谢。"}));
  EXPECT_TRUE(s.openai_api_key.empty() && s.incoming_app.empty() && s.doubao_voice.empty() &&
              s.doubao_glossary_table_id.empty() && s.doubao_custom_voice_resource_id.empty());
  EXPECT_FALSE(s.duck_while_speaking || s.echo_cancellation || s.external_echo_processing ||
               s.doubao_custom_voice_is_clone);
  // Comparing whole records also covers the fields not named above, and ties the defaults of an
  // empty object to those of a default-built Settings.
  EXPECT_EQ(s, Settings{});
}

TEST(Settings, EveryKeyIsReadByItsName) {
  // The values stay clear of the defaults checked in the test above, so a key the parser does not
  // read shows up as its default. The free texts also differ from each other, so two swapped
  // fields, such as the ones given k1 and k2, are noticed as well.
  json in = {{"uiLocale", "zh-CN"},
             {"openaiApiKey", "k1"},
             {"geminiApiKey", "k2"},
             {"myLanguage", "zh"},
             {"theirLanguage", "en"},
             {"realInputDevice", "Mic"},
             {"incomingApp", "com.example.meet"},
             {"incomingMode", "full"},
             {"duckWhileSpeaking", true},
             {"echoCancellation", true},
             {"externalEchoProcessing", true},
             {"externalEchoOutputUid", "uid-1"},
             {"engine", "staged-openai"},
             {"captionEngine", "doubao-hybrid"},
             {"arkApiKey", "k3"},
             {"doubaoLlmModel", "m"},
             {"openspeechAppId", "app"},
             {"openspeechAccessToken", "tok"},
             {"doubaoAsrResourceId", "asr"},
             {"doubaoTtsResourceId", "tts"},
             {"sonioxApiKey", "k4"},
             {"doubaoVoice", "v"},
             {"doubaoHotWords", "a\nb"},
             {"doubaoGlossary", "x=y"},
             {"doubaoCorrectWords", "p=q"},
             {"doubaoBoostingTableId", "b1"},
             {"doubaoRegexCorrectTableId", "r1"},
             {"doubaoGlossaryTableId", "g1"},
             {"quickPhrases", {"hi"}},
             {"doubaoCustomVoiceId", "cv"},
             {"doubaoCustomVoiceResourceId", "cvr"},
             {"doubaoCustomVoiceIsClone", true},
             {"doubaoDenoise", false},
             {"doubaoSpeechRate", 20},
             {"relayRoute", "china"}};
  Settings s = settings::parse(in);
  EXPECT_EQ(s.ui_locale, "zh-CN");
  EXPECT_EQ(s.openai_api_key, "k1");
  EXPECT_EQ(s.gemini_api_key, "k2");
  EXPECT_EQ(s.my_language, "zh");
  EXPECT_EQ(s.their_language, "en");
  EXPECT_EQ(s.real_input_device, "Mic");
  EXPECT_EQ(s.incoming_app, "com.example.meet");
  EXPECT_EQ(s.incoming_mode, settings::IncomingMode::Full);
  EXPECT_TRUE(s.duck_while_speaking && s.echo_cancellation && s.external_echo_processing);
  EXPECT_EQ(s.external_echo_output_uid, "uid-1");
  EXPECT_EQ(s.engine, settings::EngineMode::StagedOpenai);
  EXPECT_EQ(s.caption_engine, settings::CaptionEngine::DoubaoHybrid);
  EXPECT_EQ(s.ark_api_key, "k3");
  EXPECT_EQ(s.doubao_llm_model, "m");
  EXPECT_EQ(s.openspeech_app_id, "app");
  EXPECT_EQ(s.openspeech_access_token, "tok");
  EXPECT_EQ(s.doubao_asr_resource_id, "asr");
  EXPECT_EQ(s.doubao_tts_resource_id, "tts");
  EXPECT_EQ(s.soniox_api_key, "k4");
  EXPECT_EQ(s.doubao_voice, "v");
  EXPECT_EQ(s.doubao_hot_words, "a\nb");
  EXPECT_EQ(s.doubao_glossary, "x=y");
  EXPECT_EQ(s.doubao_correct_words, "p=q");
  EXPECT_EQ(s.doubao_boosting_table_id, "b1");
  EXPECT_EQ(s.doubao_regex_correct_table_id, "r1");
  EXPECT_EQ(s.doubao_glossary_table_id, "g1");
  EXPECT_EQ(s.quick_phrases, std::vector<std::string>{"hi"});
  EXPECT_EQ(s.doubao_custom_voice_id, "cv");
  EXPECT_EQ(s.doubao_custom_voice_resource_id, "cvr");
  EXPECT_TRUE(s.doubao_custom_voice_is_clone);
  EXPECT_FALSE(s.doubao_denoise);
  EXPECT_EQ(s.doubao_speech_rate, 20);
  EXPECT_EQ(s.relay_route, settings::RelayRoute::China);

  // The array form takes the same values in the declared key order.
  json arr = json::array();
  // The order is written out because nlohmann's json sorts object keys by default: walking through
  // the object above would give alphabetical order. A new setting has to be added at the same
  // place here as in the parser's order, or the values after it land in the wrong fields.
  const char* order[] = {"uiLocale",
                         "openaiApiKey",
                         "geminiApiKey",
                         "myLanguage",
                         "theirLanguage",
                         "realInputDevice",
                         "incomingApp",
                         "incomingMode",
                         "duckWhileSpeaking",
                         "echoCancellation",
                         "externalEchoProcessing",
                         "externalEchoOutputUid",
                         "engine",
                         "captionEngine",
                         "arkApiKey",
                         "doubaoLlmModel",
                         "openspeechAppId",
                         "openspeechAccessToken",
                         "doubaoAsrResourceId",
                         "doubaoTtsResourceId",
                         "sonioxApiKey",
                         "doubaoVoice",
                         "doubaoHotWords",
                         "doubaoGlossary",
                         "doubaoCorrectWords",
                         "doubaoBoostingTableId",
                         "doubaoRegexCorrectTableId",
                         "doubaoGlossaryTableId",
                         "quickPhrases",
                         "doubaoCustomVoiceId",
                         "doubaoCustomVoiceResourceId",
                         "doubaoCustomVoiceIsClone",
                         "doubaoDenoise",
                         "doubaoSpeechRate",
                         "relayRoute"};
  // at() throws for a key that the object above does not have, where operator[] would quietly
  // insert a null and hide a typing error in the list.
  for (const char* key : order) arr.push_back(in.at(key));
  EXPECT_EQ(settings::parse(arr), s);
}

// One edge case per row: a record to read and either a check of the result or the exact failure.
struct Case {
  const char* name;
  const char* input;
  std::function<void(const Settings&)> check;  // empty when the reading must fail
  // Rows with a check leave this null. A row without one must set it, because it is compared with
  // a std::string, which a null pointer would break.
  const char* error = nullptr;
};

// The inputs are texts so that the loop can parse each good one into two json types. Rate rows
// show that no float passes, not even 3.0, and that the range is checked: -2147483649 is one below
// the smallest i32. A variant may be a text or a map with a single key whose value is null, so
// {"full":1} fails on the 1. The relay route alone turns unknown text into Auto; the other
// enumerations reject it and list what they expect.
const Case kCases[] = {
    {"staged alias", R"({"engine":"staged"})",
     [](const Settings& s) { EXPECT_EQ(s.engine, settings::EngineMode::StagedDoubao); }},
    {"engine is case-sensitive", R"({"engine":"Staged"})", nullptr,
     "unknown variant `Staged`, expected one of `realtime-openai`, `realtime-gemini`, `realtime-doubao`, "
     "`staged-doubao`, `staged`, `staged-openai`"},
    {"relay route takes any text", R"({"relayRoute":"anything"})",
     [](const Settings& s) { EXPECT_EQ(s.relay_route, settings::RelayRoute::Auto); }},
    {"relay route global", R"({"relayRoute":"global"})",
     [](const Settings& s) { EXPECT_EQ(s.relay_route, settings::RelayRoute::Global); }},
    {"relay route null", R"({"relayRoute":null})", nullptr, "invalid type: null, expected string or map"},
    {"input device null", R"({"realInputDevice":null,"externalEchoOutputUid":"u"})",
     [](const Settings& s) {
       // Null is a legal value for an optional field and means none, whereas the plain text, flag
       // and route rows treat it as a wrong type. The second key shows that reading goes on
       // normally after the null.
       EXPECT_FALSE(s.real_input_device.has_value());
       EXPECT_EQ(s.external_echo_output_uid, "u");
     }},
    {"input device number", R"({"realInputDevice":7})", nullptr, "invalid type: integer `7`, expected a string"},
    {"text null", R"({"uiLocale":null})", nullptr, "invalid type: null, expected a string"},
    {"empty phrase list kept", R"({"quickPhrases":[]})",
     [](const Settings& s) { EXPECT_TRUE(s.quick_phrases.empty()); }},
    {"phrase not a text", R"({"quickPhrases":["a",1]})", nullptr, "invalid type: integer `1`, expected a string"},
    {"phrases not a list", R"({"quickPhrases":"a"})", nullptr, "invalid type: string \"a\", expected a sequence"},
    {"rate fraction", R"({"doubaoSpeechRate":2.5})", nullptr, "invalid type: floating point `2.5`, expected i32"},
    {"rate whole float", R"({"doubaoSpeechRate":3.0})", nullptr, "invalid type: floating point `3.0`, expected i32"},
    {"rate above i32", R"({"doubaoSpeechRate":3000000000})", nullptr,
     "invalid value: integer `3000000000`, expected i32"},
    {"rate below i32", R"({"doubaoSpeechRate":-2147483649})", nullptr,
     "invalid value: integer `-2147483649`, expected i32"},
    {"rate negative", R"({"doubaoSpeechRate":-50})", [](const Settings& s) { EXPECT_EQ(s.doubao_speech_rate, -50); }},
    {"rate i32 bounds", R"({"doubaoSpeechRate":2147483647})",
     [](const Settings& s) { EXPECT_EQ(s.doubao_speech_rate, 2147483647); }},
    {"rate as text", R"({"doubaoSpeechRate":"5"})", nullptr, "invalid type: string \"5\", expected i32"},
    {"flag as text", R"({"echoCancellation":"true"})", nullptr, "invalid type: string \"true\", expected a boolean"},
    {"flag null", R"({"doubaoDenoise":null})", nullptr, "invalid type: null, expected a boolean"},
    {"unknown keys ignored", R"({"quickPhrasesByLanguage":{"x":[1,2]},"bogus":null,"UILOCALE":5})",
     [](const Settings& s) { EXPECT_EQ(s, Settings{}); }},
    {"variant as map", R"({"engine":{"staged-openai":null}})",
     [](const Settings& s) { EXPECT_EQ(s.engine, settings::EngineMode::StagedOpenai); }},
    {"variant map empty", R"({"engine":{}})", nullptr, "invalid value: map, expected map with a single key"},
    {"variant map two keys", R"({"incomingMode":{"full":null,"off":null}})", nullptr,
     "invalid value: map, expected map with a single key"},
    {"variant map with value", R"({"incomingMode":{"full":1}})", nullptr,
     "invalid type: integer `1`, expected unit variant"},
    {"variant map unknown", R"({"captionEngine":{"nope":null}})", nullptr,
     "unknown variant `nope`, expected one of `doubao-s2t`, `soniox`, `doubao-asr`, `doubao-hybrid`"},
    {"variant number", R"({"incomingMode":3})", nullptr, "invalid type: integer `3`, expected string or map"},
    {"variant list", R"({"engine":["staged"]})", nullptr, "invalid type: sequence, expected string or map"},
    {"incoming mode unknown", R"({"incomingMode":"Full"})", nullptr,
     "unknown variant `Full`, expected one of `full`, `captions-only`, `off`"},
    {"relay route map of any text", R"({"relayRoute":{"mars":null}})",
     [](const Settings& s) { EXPECT_EQ(s.relay_route, settings::RelayRoute::Auto); }},
    {"array form short", R"(["zh-CN"])",
     [](const Settings& s) {
       // A short array fills fields from the front and leaves the rest at their defaults, so one
       // element sets the locale only. The upper end is strict: there are 35 fields, and the row
       // with 36 elements fails.
       Settings expected;
       expected.ui_locale = "zh-CN";
       EXPECT_EQ(s, expected);
     }},
    {"array form wrong type", R"(["zh-CN", false])", nullptr, "invalid type: boolean `false`, expected a string"},
    {"array form too long",
     R"(["a","","","","",null,"","off",false,false,false,null,"staged","soniox","","","","","","","","","","","","","","",[],"","",false,true,0,"auto",1])",
     nullptr, "invalid length 36, expected fewer elements in array"},
    {"record null", "null", nullptr, "invalid type: null, expected struct Settings"},
    {"record text", R"("x")", nullptr, "invalid type: string \"x\", expected struct Settings"},
    {"record number", "1.5e300", nullptr, "invalid type: floating point `1.5e300`, expected struct Settings"},
    {"text with quotes in error", R"({"engine":"a\"b"})", nullptr,
     "unknown variant `a\"b`, expected one of `realtime-openai`, `realtime-gemini`, `realtime-doubao`, "
     "`staged-doubao`, `staged`, `staged-openai`"},
};

TEST(Settings, EdgeCases) {
  for (const Case& c : kCases) {
    // Adds the row's name to each failure message, as the rows all fail on the same few lines.
    SCOPED_TRACE(c.name);
    json in = json::parse(c.input);
    // The presence of a check decides which kind of row this is, so an error text given next to a
    // check would not be looked at.
    if (c.check) {
      c.check(settings::parse(in));
      // The second reading uses the json type that keeps keys in input order instead of sorting
      // them, so parse has to work for both types and give the same result.
      c.check(settings::parse(nlohmann::ordered_json::parse(c.input)));
    } else {
      try {
        settings::parse(in);
        // Records the failure without leaving the test, so the remaining rows still run. An
        // exception of a type other than ReadError is not caught here and ends the whole test.
        ADD_FAILURE() << "read succeeded";
      } catch (const settings::ReadError& e) {
        // Building a std::string makes this compare the characters; with two plain char pointers
        // EXPECT_EQ would compare addresses.
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
}

TEST(Settings, CommandArgumentErrorsCarryTheFrameworkText) {
  // Gives the displayed text of the failure and checks its kind on the way. The closing text
  // matches no expected message, so arguments that are accepted by mistake fail the comparison.
  auto text_of = [](const json& args) {
    try {
      settings::from_command_args(args, "bridge_start");
    } catch (const OvError& e) {
      EXPECT_EQ(e.kind(), OvError::Kind::Other);
      return e.display();
    }
    return std::string("no error");
  };
  // nlohmann makes an object from a braced list whose elements are all pairs beginning with a
  // text, so these braces stand for {"settings":{"uiLocale":null}}. The reader's own message comes
  // out unchanged behind the prefix naming argument and command.
  EXPECT_EQ(text_of(json{{"settings", {{"uiLocale", nullptr}}}}),
            "invalid args `settings` for command `bridge_start`: invalid type: null, expected a string");
  // Fields inside the record may be missing and take defaults, but the record itself may not:
  // without the settings key the call fails instead of returning a default Settings.
  EXPECT_EQ(text_of(json{{"generation", 3}}),
            "invalid args `settings` for command `bridge_start`: command bridge_start missing required key settings");
  // Other arguments next to the record are ignored, and the alias "staged" is understood on this
  // path too.
  Settings s = settings::from_command_args(json{{"settings", {{"engine", "staged"}}}, {"generation", 1}},
                                           "test_realtime_engine");
  EXPECT_EQ(s.engine, settings::EngineMode::StagedDoubao);
  // "soniox" names a caption engine and not an engine, so it must be refused. This goes through
  // the library's get conversion, which has to throw the same ReadError as a direct parse.
  EXPECT_THROW(json({{"engine", "soniox"}}).get<Settings>(), settings::ReadError);
}

TEST(Settings, EnumerationTexts) {
  // to_text gives the spelling used in JSON, while debug_name gives the name of the enumerator in
  // the code.
  EXPECT_EQ(settings::to_text(settings::EngineMode::StagedDoubao), "staged-doubao");
  EXPECT_EQ(settings::debug_name(settings::EngineMode::StagedDoubao), "StagedDoubao");
  EXPECT_EQ(settings::to_text(settings::IncomingMode::CaptionsOnly), "captions-only");
  EXPECT_EQ(settings::debug_name(settings::CaptionEngine::DoubaoS2t), "DoubaoS2t");
  EXPECT_EQ(settings::to_text(settings::RelayRoute::Auto), "auto");
  // There are five modes but six accepted spellings, because "staged" and "staged-doubao" both
  // give StagedDoubao. The round trip therefore starts from the mode: to_text picks one spelling,
  // and parsing that must lead back to the same mode. A new mode has to be added to this list by
  // hand.
  for (auto m :
       {settings::EngineMode::RealtimeOpenai, settings::EngineMode::RealtimeGemini,
        settings::EngineMode::RealtimeDoubao, settings::EngineMode::StagedDoubao, settings::EngineMode::StagedOpenai}) {
    EXPECT_EQ(settings::parse_engine_mode(json(settings::to_text(m))), m);
  }
}

}  // namespace
