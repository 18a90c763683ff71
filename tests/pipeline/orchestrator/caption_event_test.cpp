/*
 * Pins the JSON form of a caption event and its delivery under the event name "caption". The
 * serialization tests compare whole dumped strings, so a renamed, reordered or omitted key fails
 * them just as a wrong value does. The delivery test emits through a built application and reads
 * the result back in two places: a listener in the process and the backend's record for each
 * window. The room variant is checked as the plain event plus one trailing key.
 */
#include "pipeline/orchestrator/caption_event.hpp"

#include <gtest/gtest.h>

#include "support/app_fixture.hpp"

namespace {

namespace orc = pipeline::orchestrator;
using platform::webview::Json;

TEST(CaptionEventJson, AbsentValuesAreNullAndEveryKeyIsThereInOrder) {
  orc::CaptionEvent e;
  e.id = "r1";
  e.direction = orc::Direction::Incoming;
  e.target_language = "en";
  e.segment_id = "s1";
  e.at = 17;
  EXPECT_EQ(orc::to_json(e).dump(),
            R"({"id":"r1","direction":"incoming","sourceText":"","translatedText":"","sourceLanguage":null,)"
            R"("targetLanguage":"en","at":17,"phase":"transcript","timings":{"asrMs":null,"llmMs":null,)"
            R"("ttsFirstByteMs":null,"ttsMs":null,"totalMs":null,"lagMs":null},"translatedAudioPath":null,)"
            R"("sourceAudioPath":null,"segmentId":"s1","sourceAudioStartMs":null,"sourceAudioEndMs":null,)"
            R"("spokenStartAt":null,"spokenEndAt":null,"error":null})");
}

TEST(CaptionEventJson, PresentValuesAndTheRoomVariant) {
  // The direction is left unset here, so the expected "outgoing" also pins the default; the test
  // above does the same for the phase, which defaults to "transcript".
  orc::CaptionEvent e;
  e.id = "r2";
  e.source_text = "你好";
  e.translated_text = "Hello";
  e.source_language = "zh";
  e.target_language = "en";
  e.at = 1'700'000'000'123;
  e.phase = orc::Phase::Tts;
  // The values are positional, so swapping two fields of the struct would show up in the dump. The
  // fifth is the largest 32-bit unsigned number and must print as 4294967295, not as a negative.
  e.timings = {1, 2, 3, 4, 4'294'967'295u, 6};
  e.translated_audio_path = "/run/a-translated.wav";
  e.source_audio_path = "/run/s-source.wav";
  e.segment_id = "s2";
  e.source_audio_start_ms = 10;
  e.source_audio_end_ms = 20;
  e.spoken_start_at = 1'700'000'000'200;
  e.spoken_end_at = 1'700'000'000'900;
  e.error = "TTS failed: x";
  EXPECT_EQ(orc::to_json(e).dump(),
            R"({"id":"r2","direction":"outgoing","sourceText":"你好","translatedText":"Hello","sourceLanguage":"zh",)"
            R"("targetLanguage":"en","at":1700000000123,"phase":"tts","timings":{"asrMs":1,"llmMs":2,)"
            R"("ttsFirstByteMs":3,"ttsMs":4,"totalMs":4294967295,"lagMs":6},)"
            R"("translatedAudioPath":"/run/a-translated.wav","sourceAudioPath":"/run/s-source.wav","segmentId":"s2",)"
            R"("sourceAudioStartMs":10,"sourceAudioEndMs":20,"spokenStartAt":1700000000200,)"
            R"("spokenEndAt":1700000000900,"error":"TTS failed: x"})");

  Json room = orc::to_json(orc::RoomCaptionEvent{e, 42});
  // The plain event has 17 top-level keys, with the timings object counting as one, and the room
  // generation makes 18.
  ASSERT_EQ(room.size(), 18u);
  // This holds only while the JSON type keeps insertion order; a type that sorts its keys would
  // put another one last.
  EXPECT_EQ(std::prev(room.end()).key(), "roomGeneration");
  EXPECT_EQ(room["roomGeneration"], 42);
  room.erase("roomGeneration");
  EXPECT_EQ(room, orc::to_json(e));
}

TEST(CaptionEventJson, PhaseTexts) {
  const std::pair<orc::Phase, const char*> cases[] = {{orc::Phase::Transcript, "transcript"},
                                                      {orc::Phase::Partial, "partial"},
                                                      {orc::Phase::Asr, "asr"},
                                                      {orc::Phase::Llm, "llm"},
                                                      {orc::Phase::Tts, "tts"}};
  for (auto [phase, text] : cases) {
    orc::CaptionEvent e;
    e.phase = phase;
    EXPECT_EQ(orc::to_json(e)["phase"], text);
  }
}

struct EmitCaption : test_support::AppFixture {};

TEST_F(EmitCaption, ReachesEveryWindowAndListenersWithBadBytesReplaced) {
  auto app = build();
  std::vector<Json> heard;
  app.listen("caption", [&](const Json& p) { heard.push_back(p); });

  orc::CaptionEvent e;
  e.id = "row";
  e.phase = orc::Phase::Llm;
  orc::emit_caption(app, e);
  orc::CaptionEvent bad = e;
  bad.source_text = "a\xff\xfe";  // not UTF-8: the row still updates, the bad bytes replaced
  orc::emit_caption(app, bad);
  orc::emit_caption(app, orc::RoomCaptionEvent{e, 3});

  // The count is checked without waiting, so listeners have to be called before emit_caption
  // returns. Delivery to the windows may lag behind, which is why it is waited for below.
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[0], orc::to_json(e));
  EXPECT_EQ(heard[2]["roomGeneration"], 3);
  for (const char* label : {"main", "overlay"}) {
    ASSERT_TRUE(backend->wait_events(label, 3, std::chrono::seconds(5))) << label;
    auto events = backend->events(label);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["event"], "caption");
    EXPECT_EQ(events[0]["payload"], orc::to_json(e));
    // Each bad byte becomes one replacement character, so two bytes give two, and the valid "a" in
    // front of them survives.
    EXPECT_EQ(events[1]["payload"]["sourceText"], "a\uFFFD\uFFFD");
  }
}

}  // namespace
