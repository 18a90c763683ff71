/*
 * Feeds pairs of source and translation replies to emit_room_caption and reads back the caption
 * events that the fixture recorded. The table test settles which pairs give a caption and with
 * which direction and languages; the second test pins the payload's keys, their order and the
 * values that do not depend on language. The calls go through a CaptionRows built on the fixture's
 * app, so the recorded captions are state shared by a whole test and have to be cleared between
 * table cases.
 */
#include "pipeline/s2s/room_captions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pipeline/s2s/realtime_fixture.hpp"

namespace pipeline::s2s {
namespace {

using ast_proto::ast::TranslateResponse;
using ::testing::MatchesRegex;

TranslateResponse said(std::string text, std::string detected = {}) {
  TranslateResponse r;
  r.text = std::move(text);
  r.detected_language = std::move(detected);
  return r;
}

struct RoomCaption : testing::RealtimeFixture {};

// The direction follows the source language: Chinese is outgoing, English incoming. A detected
// "zh-CN" beats the look of the text, so English words detected as Chinese with a Chinese
// translation count as Chinese to Chinese and give no caption.
TEST_F(RoomCaption, OnlyChineseEnglishPairsBecomeCaptions) {
  const std::string zh = "我们今天讨论一下新的设计";
  const std::string en = "We will discuss the new design today";
  const struct {
    std::string name;
    TranslateResponse source;
    TranslateResponse translation;
    std::optional<std::string> direction;  // none: no caption
  } cases[] = {
      {"Chinese to English", said(zh), said(en), "outgoing"},
      {"English to Chinese, region in the detection", said(en, "en-US"), said(zh), "incoming"},
      {"English guessed, no detection", said("  " + en + "\n"), said(zh), "incoming"},
      {"detected Chinese wins over the guess", said(en, "zh-CN"), said(zh), std::nullopt},
      {"a detection of another language leaves the guess", said(en, "fr"), said(zh), "incoming"},
      {"same language", said(en), said("We talk about the new design"), std::nullopt},
      {"equal after trimming", said("  " + en + " "), said(en), std::nullopt},
      {"empty translation", said(zh), said("  "), std::nullopt},
      {"filler with a full stop", said("Hmm.", "en"), said(zh), std::nullopt},
      {"filler in capitals", said("UM", "en"), said(zh), std::nullopt},
      {"noise interjection", said("呃。", "zh"), said("Well, let me think about that"), std::nullopt},
      {"neither language", said("Bonjour, je suis très content de vous voir"), said(zh), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The list is touched under the fixture's mutex. Without the clear, a case would also count
      // the captions of the cases before it.
      std::lock_guard lock(mu);
      captions.clear();
    }
    // The rows are made with Incoming and "en" for every case, so an expected "outgoing" shows
    // that the direction comes from the two replies and not from here.
    CaptionRows rows(12, app, orchestrator::Direction::Incoming, "room-1", std::nullopt, "en");
    emit_room_caption(rows, c.source, c.translation, 4242);
    const auto events = caption_events();
    if (!c.direction) {
      // The message is built only when the check fails, so front() is not reached on an empty
      // list.
      EXPECT_TRUE(events.empty()) << events.front().dump();
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    const auto& p = events[0];
    EXPECT_EQ(p["direction"], *c.direction);
    const bool from_zh = *c.direction == "outgoing";
    EXPECT_EQ(p["sourceLanguage"], from_zh ? "zh" : "en");
    EXPECT_EQ(p["targetLanguage"], from_zh ? "en" : "zh");
    // The texts go out as received, untrimmed.
    EXPECT_EQ(p["sourceText"], c.source.text);
    EXPECT_EQ(p["translatedText"], c.translation.text);
  }
}

TEST_F(RoomCaption, PayloadIsAFinalCaptionWithTheRoomGeneration) {
  CaptionRows rows(12, app, orchestrator::Direction::Incoming, "room-1", std::nullopt, "en");
  emit_room_caption(rows, said("我们今天讨论一下新的设计"), said("We will discuss the new design today"), 4242);
  emit_room_caption(rows, said("我们今天讨论一下新的设计"), said("We will discuss the new design today"), 4243);
  const auto events = caption_events();
  ASSERT_EQ(events.size(), 2u);
  const auto& p = events[0];
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  // Comparing vectors pins the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "direction", "sourceText", "translatedText", "sourceLanguage",
                                            "targetLanguage", "at", "phase", "timings", "translatedAudioPath",
                                            "sourceAudioPath", "segmentId", "sourceAudioStartMs", "sourceAudioEndMs",
                                            "spokenStartAt", "spokenEndAt", "error", "roomGeneration"}));
  // The whole id has to match: a lower-case UUID whose third group opens with the version digit 4.
  EXPECT_THAT(p["id"].get<std::string>(),
              MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"));
  // The same two texts sent again still get an id of their own.
  EXPECT_NE(p["id"], events[1]["id"]);
  EXPECT_EQ(p["at"], 4242);
  EXPECT_EQ(p["phase"], "tts");
  EXPECT_EQ(p["segmentId"], "room-1");
  EXPECT_EQ(p["roomGeneration"], 12);
  for (const auto& [key, value] : p["timings"].items()) EXPECT_TRUE(value.is_null()) << key;
  for (const char* key : {"translatedAudioPath", "sourceAudioPath", "sourceAudioStartMs", "sourceAudioEndMs",
                          "spokenStartAt", "spokenEndAt", "error"})
    EXPECT_TRUE(p[key].is_null()) << key;
}

}  // namespace
}  // namespace pipeline::s2s
