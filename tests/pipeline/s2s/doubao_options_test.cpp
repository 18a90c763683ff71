/*
 * Follows the Doubao settings from the user's raw text to the messages sent to the service.
 * DoubaoOptions::from_settings trims, splits and clamps the settings; ast_start_request then
 * decides which of the results fit the mode and languages of one session, and ast_task_request
 * packs the audio. Most checks are tables of cases, each starting from default settings and
 * changing only what it is about. The request tests build their options through from_settings as
 * well, so they depend on its parsing rules.
 */
#include "pipeline/s2s/doubao_options.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace {

using pipeline::s2s::DoubaoOptions;
using pipeline::s2s::TextPairs;
using settings::Settings;

TEST(DoubaoOptions, FromSettings) {
  // `set` edits a fresh Settings and `check` looks at the options made from it, so no case can
  // influence another.
  struct Case {
    const char* name;
    std::function<void(Settings&)> set;
    std::function<void(const DoubaoOptions&)> check;
  };
  // The rate cases fix the range at -50 to 100: 150 becomes 100, and both -80 and the smallest
  // 32-bit integer become -50. The last one guards against arithmetic that would overflow before
  // the clamp.
  const Case cases[] = {
      {"defaults", [](Settings&) {},
       [](const DoubaoOptions& o) {
         EXPECT_EQ(o.speaker, "");
         EXPECT_EQ(o.voice_resource, "");
         EXPECT_FALSE(o.cloned_voice);
         EXPECT_TRUE(o.denoise);
         EXPECT_EQ(o.language, "en");
         EXPECT_TRUE(o.hot_words.empty() && o.glossary.empty() && o.correct_words.empty());
       }},
      {"custom voice without an id",
       [](Settings& s) {
         // The voice name is trimmed before it is compared with "custom". An id that is blank
         // after trimming means no voice at all, so the resource and the clone flag are ignored as
         // well.
         s.doubao_voice = " custom ";
         s.doubao_custom_voice_id = "  ";
         s.doubao_custom_voice_resource_id = "res";
         s.doubao_custom_voice_is_clone = true;
       },
       [](const DoubaoOptions& o) {
         EXPECT_EQ(o.speaker, "");
         EXPECT_EQ(o.voice_resource, "");
         EXPECT_FALSE(o.cloned_voice);
       }},
      {"cloned custom voice takes the clone resource",
       [](Settings& s) {
         s.doubao_voice = "custom";
         s.doubao_custom_voice_id = " abc ";
         // No resource id is set here, so the clone flag picks the default. Without the flag, the
         // next case gets the synthesis resource.
         s.doubao_custom_voice_is_clone = true;
       },
       [](const DoubaoOptions& o) {
         EXPECT_EQ(o.speaker, "abc");
         EXPECT_EQ(o.voice_resource, "seed-icl-2.0");
         EXPECT_TRUE(o.cloned_voice);
       }},
      {"custom voice takes the synthesis resource",
       [](Settings& s) {
         s.doubao_voice = "custom";
         s.doubao_custom_voice_id = "abc";
       },
       [](const DoubaoOptions& o) { EXPECT_EQ(o.voice_resource, "seed-tts-2.0"); }},
      {"custom voice with its own resource",
       [](Settings& s) {
         s.doubao_voice = "custom";
         s.doubao_custom_voice_id = "abc";
         // A resource the user entered wins over both defaults, after the tab and the newline are
         // trimmed away.
         s.doubao_custom_voice_resource_id = "\tmy-res\n";
       },
       [](const DoubaoOptions& o) { EXPECT_EQ(o.voice_resource, "my-res"); }},
      {"built-in voice ignores the clone flag",
       [](Settings& s) {
         // Any name other than "custom" is used as the speaker itself. The custom fields may still
         // hold old values from an earlier choice, and these must not leak into the options.
         s.doubao_voice = " zh_female_1 ";
         s.doubao_custom_voice_is_clone = true;
         s.doubao_custom_voice_resource_id = "res";
       },
       [](const DoubaoOptions& o) {
         EXPECT_EQ(o.speaker, "zh_female_1");
         EXPECT_EQ(o.voice_resource, "");
         EXPECT_FALSE(o.cloned_voice);
       }},
      {"hot words trimmed, blank lines skipped, duplicates kept",
       [](Settings& s) { s.doubao_hot_words = " alpha \r\n\n\u3000beta\u3000\nalpha\r\n  "; },
       [](const DoubaoOptions& o) {
         // Lines end at \n, and trimming removes the leftover \r as well as the ideographic space
         // U+3000. The repeated "alpha" stays, since the list is passed on in the user's order.
         EXPECT_EQ(o.hot_words, (std::vector<std::string>{"alpha", "beta", "alpha"}));
       }},
      {"glossary split at the first equals sign",
       [](Settings& s) { s.doubao_glossary = "k = v=w \n =x\ny= \nnoeq\n\u00a0a\u00a0=\u00a0b"; },
       [](const DoubaoOptions& o) {
         // "k = v=w" splits at its first sign into "k" and "v=w". Lines with an empty key, an
         // empty value or no sign at all are dropped, and the no-break spaces around a and b are
         // trimmed like ordinary ones.
         EXPECT_EQ(o.glossary, (TextPairs{{"k", "v=w"}, {"a", "b"}}));
       }},
      {"rate clamped high", [](Settings& s) { s.doubao_speech_rate = 150; },
       [](const DoubaoOptions& o) { EXPECT_EQ(o.speech_rate, 100); }},
      {"rate clamped low", [](Settings& s) { s.doubao_speech_rate = -80; },
       [](const DoubaoOptions& o) { EXPECT_EQ(o.speech_rate, -50); }},
      {"rate extreme", [](Settings& s) { s.doubao_speech_rate = std::numeric_limits<std::int32_t>::min(); },
       [](const DoubaoOptions& o) { EXPECT_EQ(o.speech_rate, -50); }},
      {"table ids trimmed, language and denoise copied",
       [](Settings& s) {
         s.doubao_boosting_table_id = " b ";
         s.doubao_regex_correct_table_id = "\tr";
         s.doubao_glossary_table_id = "g\n";
         s.my_language = " zh ";
         s.doubao_denoise = false;
       },
       [](const DoubaoOptions& o) {
         EXPECT_EQ(o.boosting_table_id, "b");
         EXPECT_EQ(o.regex_correct_table_id, "r");
         EXPECT_EQ(o.glossary_table_id, "g");
         // The language is copied as it stands, unlike the table ids above, which are trimmed.
         EXPECT_EQ(o.language, " zh ");
         EXPECT_FALSE(o.denoise);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    c.set(s);
    c.check(DoubaoOptions::from_settings(s));
  }
}

// Takes the same path as real settings, so the request tests can write vocabulary as the
// multi-line text a user would enter.
DoubaoOptions options_with(std::function<void(Settings&)> set) {
  Settings s;
  set(s);
  return DoubaoOptions::from_settings(s);
}

TEST(AstStartRequest, CarriesTheSessionLayout) {
  auto o = options_with([](Settings& s) {
    s.doubao_voice = "v1";
    s.doubao_speech_rate = 20;
  });
  auto r = pipeline::s2s::ast_start_request("sess", "s2s", "en", "zh", true, o);
  namespace pa = pipeline::ast_proto;
  // The whole message is compared, so an unexpected extra field fails as surely as a missing one.
  // Corpus, bilingual flag and denoise flag stay unset in `expected` and must be absent from the
  // result too.
  pa::ast::TranslateRequest expected;
  expected.request_meta = pa::common::RequestMeta{"sess"};
  expected.event = 100;
  expected.user = pa::understanding::User{"orvenna", "orvenna", "macOS"};
  // The microphone side is 16 kHz, 16 bits, one channel, while speech is asked for at 24 kHz. The
  // start request only describes the audio and carries none.
  expected.source_audio = pa::understanding::Audio{"wav", "raw", 16000, 16, 1, {}};
  expected.target_audio = pa::understanding::Audio{"pcm", "", 24000, 0, 0, {}};
  // The inner request is optional: emplace creates it and returns a reference to fill.
  auto& p = expected.request.emplace();
  p.mode = "s2s";
  p.source_language = "en";
  p.target_language = "zh";
  p.speaker = "v1";
  p.speech_rate = 20;
  EXPECT_EQ(r, expected);
}

TEST(AstStartRequest, VoiceVocabularyAndDenoise) {
  using pipeline::s2s::ast_start_request;
  // The middle fields are the arguments of ast_start_request. `with_voice` is separate from
  // `mode`, so each row has to give a pair that belongs together.
  struct Case {
    const char* name;
    std::function<void(Settings&)> set;
    const char* mode;
    const char* source;
    const char* target;
    bool with_voice;
    std::function<void(const pipeline::ast_proto::ast::TranslateRequest&)> check;
  };
  const Case cases[] = {
      {"cloned voice kept for any target",
       [](Settings& s) {
         s.doubao_voice = "custom";
         s.doubao_custom_voice_id = "abc";
         s.doubao_custom_voice_is_clone = true;
       },
       "s2s", "en", "fr", true,
       [](const auto& r) {
         // A cloned voice is sent even for French. Compare the next two cases, where the built-in
         // v1 is dropped for Japanese and kept for Chinese.
         EXPECT_EQ(r.request->speaker, "abc");
         EXPECT_EQ(r.request->voice_resource, "seed-icl-2.0");
         EXPECT_TRUE(r.request->cloned_voice);
       }},
      {"built-in voice dropped for another target", [](Settings& s) { s.doubao_voice = "v1"; }, "s2s", "en", "ja", true,
       [](const auto& r) {
         EXPECT_EQ(r.request->speaker, "");
         EXPECT_EQ(r.request->voice_resource, "");
         EXPECT_FALSE(r.request->cloned_voice);
       }},
      {"built-in voice kept for zh", [](Settings& s) { s.doubao_voice = "v1"; }, "s2s", "en", "zh", true,
       [](const auto& r) {
         EXPECT_EQ(r.request->speaker, "v1");
         EXPECT_EQ(r.request->voice_resource, "");
       }},
      {"captions carry no voice and no rate",
       [](Settings& s) {
         s.doubao_voice = "v1";
         s.doubao_speech_rate = 30;
       },
       "s2t", "en", "zh", false,
       [](const auto& r) {
         EXPECT_EQ(r.request->mode, "s2t");
         // Both the voice and the rate are set in the options, yet a caption session must not send
         // them, as no speech is produced.
         EXPECT_EQ(r.request->speaker, "");
         EXPECT_EQ(r.request->speech_rate, 0);
       }},
      {"correction pairs as one sorted object, last duplicate wins",
       [](Settings& s) { s.doubao_correct_words = "b=2\na=1\nb=3\nq=\"x\""; }, "s2s", "en", "zh", true,
       [](const auto& r) {
         ASSERT_TRUE(r.request->corpus);
         // The pairs travel as JSON text inside a string field, so quotes in a value are escaped.
         // Of the two entries for b the later one, 3, wins. Keys sort by bytes: in the next case Z
         // (0x5A) comes before z (0x7A), and é, whose first byte is 0xC3, comes last.
         EXPECT_EQ(r.request->corpus->correct_words, R"({"a":"1","b":"3","q":"\"x\""})");
       }},
      {"correction keys in byte order", [](Settings& s) { s.doubao_correct_words = "é=1\nz=2\nZ=3"; }, "s2s", "en",
       "zh", true, [](const auto& r) { EXPECT_EQ(r.request->corpus->correct_words, R"({"Z":"3","z":"2","é":"1"})"); }},
      {"glossary forward when speech is in my language",
       [](Settings& s) {
         s.my_language = "en";
         s.doubao_glossary = "hello=你好\nhello=嗨";
       },
       "s2s", "en", "zh", true,
       [](const auto& r) {
         ASSERT_TRUE(r.request->corpus);
         // The source language equals my_language, so pairs keep the direction in which they were
         // entered. The second entry for "hello" replaces the first.
         EXPECT_EQ(r.request->corpus->glossary, (std::map<std::string, std::string>{{"hello", "嗨"}}));
         // Without correction pairs the field is an empty string and not an empty JSON object.
         EXPECT_EQ(r.request->corpus->correct_words, "");
       }},
      {"glossary reversed for the other language",
       [](Settings& s) {
         s.my_language = "en";
         s.doubao_glossary = "hello=你好";
       },
       "s2t", "zh", "en", false,
       [](const auto& r) {
         // Here the source, zh, is not the user's language, so key and value change places: the
         // service looks up words of the language being spoken.
         EXPECT_EQ(r.request->corpus->glossary, (std::map<std::string, std::string>{{"你好", "hello"}}));
       }},
      {"mixed source is bilingual and has no corpus",
       [](Settings& s) {
         s.doubao_hot_words = "a";
         s.doubao_glossary_table_id = "g";
       },
       "s2t", "zhen", "zhen", false,
       [](const auto& r) {
         // The source "zhen" sets the bilingual flag. Hot words and a table id are both present in
         // the settings, but the corpus is still left out for a mixed source.
         EXPECT_EQ(r.request->bilingual, std::optional<bool>(true));
         EXPECT_FALSE(r.request->corpus);
       }},
      {"no vocabulary, no corpus, no bilingual flag", [](Settings&) {}, "s2s", "en", "zh", true,
       [](const auto& r) {
         // These fields must be absent, not merely empty or false. Denoise is on by default, and
         // that is expressed by sending no flag.
         EXPECT_FALSE(r.request->corpus);
         EXPECT_FALSE(r.request->bilingual);
         EXPECT_FALSE(r.denoise_flag);
       }},
      {"a table id alone makes a corpus", [](Settings& s) { s.doubao_boosting_table_id = " t1 "; }, "s2s", "en", "zh",
       true,
       [](const auto& r) {
         ASSERT_TRUE(r.request->corpus);
         EXPECT_EQ(r.request->corpus->boosting_table_id, "t1");
         // One non-blank table id is enough to create the corpus; the word lists in it simply stay
         // empty.
         EXPECT_TRUE(r.request->corpus->hot_words.empty());
       }},
      {"denoise off is sent as false", [](Settings& s) { s.doubao_denoise = false; }, "s2s", "en", "zh", true,
       [](const auto& r) {
         EXPECT_EQ(r.denoise_flag, std::optional<bool>(false));
         auto bytes = r.encode_to_vec();
         ASSERT_GE(bytes.size(), 2u);
         // 0x38 is the protobuf tag for field 7 with a varint value (7 * 8 + 0), followed by the
         // value 0. A plain proto3 field would leave out false, and the service could not tell
         // "off" from "not given", so the explicit value has to reach the wire.
         EXPECT_EQ(bytes[bytes.size() - 2], 0x38);
         EXPECT_EQ(bytes.back(), 0x00);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(ast_start_request("id", c.mode, c.source, c.target, c.with_voice, options_with(c.set)));
  }
}

TEST(AstTaskRequest, SamplesAsSigned16BitLittleEndian) {
  // Samples are clamped to -1..1, multiplied by 32767 and cut towards zero. So 1.5 gives 0x7FFF,
  // stored as FF 7F; 0.5 gives 16383, stored as FF 3F; and both -1 and -2 give -32767, stored as
  // 01 80. NaN and the tiny negative value become 0.
  const float samples[] = {1.5f, -1.0f, 0.5f, std::nanf(""), -0.00001f, -2.0f};
  auto r = pipeline::s2s::ast_task_request("sess", samples);
  EXPECT_EQ(r.event, 200);
  EXPECT_EQ(r.request_meta->session_id, "sess");
  // An audio message holds only the session id, the event and the samples. Format and rate were
  // settled by the start request, so they keep their empty defaults here.
  EXPECT_FALSE(r.user || r.target_audio || r.request || r.denoise_flag);
  ASSERT_TRUE(r.source_audio);
  EXPECT_EQ(r.source_audio->binary_data,
            (std::vector<std::uint8_t>{0xFF, 0x7F, 0x01, 0x80, 0xFF, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x01, 0x80}));
  EXPECT_EQ(r.source_audio->format, "");
  EXPECT_EQ(r.source_audio->rate, 0);
}

}  // namespace
