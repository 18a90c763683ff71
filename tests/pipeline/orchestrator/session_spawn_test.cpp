/*
 * Checks that spawn_s2s_session hands a realtime engine's session everything it needs, or lets go
 * of both audio ends when no session can start. Each call gets a live-audio receiver and a
 * reserved playback slot; the test keeps the opposite ends and uses probe() to see whether they
 * are still held. The ChunkStream tests cover build_chunk_stream, which passes chunks on in order
 * and notes in a OnceInstant when the audio was found to have run out.
 */
#include "pipeline/orchestrator/session_spawn.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/capture_log.hpp"
#include "support/app_fixture.hpp"
#include "support/pipeline/fake_bridge_services.hpp"

namespace {

namespace orc = pipeline::orchestrator;
namespace live_audio = pipeline::live_audio;
using settings::EngineMode;

struct SessionSpawn : test_support::AppFixture {
  platform::webview::AppHandle app = build();
  test_support::FakeBridgeServices fakes;
  std::pair<orc::PlaybackQueue, rt::Receiver<orc::ClipRx>> queue = orc::PlaybackQueue::create();
  settings::Settings settings;

  // Fills in credentials for each service, so a test changes only the one it is about.
  SessionSpawn() {
    settings.openai_api_key = "sk-openai";
    settings.gemini_api_key = "gemini-key";
    settings.openspeech_app_id = "app";
    settings.openspeech_access_token = "token";
  }
};

// Whether the clip has ended without a sample, and whether the feeder's send finds the queue gone.
struct Dropped {
  bool clip_ended_empty;
  bool input_gone;
};

// send() returns true when the receiving side is gone, so its result is stored as it is. On a live
// queue the probe leaves 160 silent samples behind.
Dropped probe(orc::ClipRx& clip, live_audio::Sender& input) {
  return {clip.samples.is_closed(), input.send(std::vector<float>(160, 0.0f))};
}

TEST_F(SessionSpawn, EachEngineStartsItsSessionOrDropsEverything) {
  struct Case {
    EngineMode engine;
    const char* session;  // none for the staged engines
    std::string key;
    // Defaults to the fixture's key; only the blank-key case overrides it.
    std::string openai_key = "sk-openai";
  };
  // A blank OpenAI key still starts a session, which receives the blank key as it is. Doubao
  // expects an empty key because its settings travel in the options instead. The staged engines
  // have no speech-to-speech session, so they must drop both ends.
  const Case cases[] = {
      {EngineMode::RealtimeOpenai, "openai", "sk-openai"},
      {EngineMode::RealtimeOpenai, "openai", "", ""},
      {EngineMode::RealtimeGemini, "gemini", "gemini-key"},
      {EngineMode::RealtimeDoubao, "doubao", ""},
      {EngineMode::StagedDoubao, nullptr, ""},
      {EngineMode::StagedOpenai, nullptr, ""},
  };
  const auto services = fakes.services();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(settings::to_text(c.engine)) + " key=" + c.key);
    // Set on every pass, so the blank key of one case does not carry over to the next.
    settings.openai_api_key = c.openai_key;
    auto [input_tx, input_rx] = live_audio::channel();
    auto running = std::make_shared<std::atomic<bool>>(true);
    // The receiver and the slot are both given away here. Whether they survive the call depends
    // wholly on a session having taken them.
    orc::spawn_s2s_session(services, 7, c.engine, settings, orc::Direction::Outgoing, "zh", "en", "seg-1",
                           std::string("/cache/seg-1-source.wav"), std::move(input_rx), *queue.first.reserve_slot(true),
                           48000, app, running);
    // The clip is readable as soon as its slot is reserved, before any sample exists, so no wait
    // is needed.
    auto clip = queue.second.try_recv();
    ASSERT_TRUE(clip.has_value());

    const auto sessions = fakes.sessions();
    if (!c.session) {
      EXPECT_TRUE(sessions.empty());
      // A closed, empty clip lets playback move past this slot, and the failed send tells the
      // feeder to stop.
      const auto dropped = probe(*clip, input_tx);
      EXPECT_TRUE(dropped.clip_ended_empty);
      EXPECT_TRUE(dropped.input_gone);
      continue;
    }
    ASSERT_EQ(sessions.size(), 1u);
    const auto& s = sessions[0];
    EXPECT_EQ(s.engine, c.session);
    EXPECT_EQ(s.key, c.key);
    EXPECT_EQ(s.target_language, "en");
    EXPECT_EQ(s.id, "seg-1");
    EXPECT_EQ(s.source_path, "/cache/seg-1-source.wav");
    // Compares pointers, not values: the session must watch the same flag that the caller can
    // later clear.
    EXPECT_EQ(s.running, running);
    EXPECT_EQ(s.generation, 7u);
    EXPECT_EQ(s.output_rate, 48000u);
    EXPECT_EQ(s.direction, orc::Direction::Outgoing);
    // Only Doubao is told the source language, with its options read from the settings.
    EXPECT_EQ(s.source_language.has_value(), std::string(c.session) == "doubao");
    EXPECT_EQ(s.options.has_value(), std::string(c.session) == "doubao");
    if (s.source_language) {
      EXPECT_EQ(*s.source_language, "zh");
    }

    // The recorded session still owns the receiver and the slot, so both ends are open.
    auto held = probe(*clip, input_tx);
    EXPECT_FALSE(held.clip_ended_empty);
    EXPECT_FALSE(held.input_gone);
    // Without this the next pass would count the old session as well.
    fakes.clear_sessions();
  }
}

TEST_F(SessionSpawn, AnEngineThisBuildLacksIsAWarnAndDropsEverything) {
  // Default-constructed services hold no session starter for any engine.
  const orc::BridgeServices none;
  diagnostics::testing::CaptureLog log;
  auto [input_tx, input_rx] = live_audio::channel();
  // Returns normally despite the missing engine; the outcome shows only in the log and in the
  // dropped ends.
  orc::spawn_s2s_session(none, 1, EngineMode::RealtimeGemini, settings, orc::Direction::Incoming, "zh", "en", "s",
                         std::nullopt, std::move(input_rx), *queue.first.reserve_slot(false), 48000, app,
                         std::make_shared<std::atomic<bool>>(true));
  auto clip = queue.second.try_recv();
  ASSERT_TRUE(clip.has_value());
  const auto dropped = probe(*clip, input_tx);
  EXPECT_TRUE(dropped.clip_ended_empty);
  EXPECT_TRUE(dropped.input_gone);
  EXPECT_TRUE(log.contains("realtime engine realtime-gemini is not available in this build"));
}

using Clock = orc::OnceInstant::Clock;

// Blocks the calling thread until a chunk arrives or the stream ends; an empty optional means the
// end.
std::optional<std::vector<float>> read(pipeline::provider::AudioStream& stream) { return rt::block_on(stream.recv()); }

TEST(ChunkStream, YieldsChunksInOrderAndNotesTheEndWhenFirstFound) {
  auto [tx, rx] = rt::unbounded_channel<std::vector<float>>();
  auto end = std::make_shared<orc::OnceInstant>();
  auto stream = orc::build_chunk_stream(std::move(rx), end);
  // All chunks are queued and the sender closed before the first read, so closing and running out
  // of audio are separate moments.
  for (float v : {1.0f, 2.0f, 3.0f}) (void)tx.try_send(std::vector<float>{v});
  tx.close();

  for (float v : {1.0f, 2.0f, 3.0f}) {
    EXPECT_EQ(read(stream), std::vector<float>{v});
    EXPECT_FALSE(end->get().has_value());  // closed, but audio was still waiting to be consumed
  }
  // Taken after the close, so an instant no earlier than this shows that the stream noted when it
  // found the end, not when the sender was closed.
  const auto before = Clock::now();
  EXPECT_FALSE(read(stream).has_value());
  ASSERT_TRUE(end->get().has_value());
  EXPECT_GE(*end->get(), before);
  EXPECT_LE(*end->get(), Clock::now());

  const auto noted = *end->get();
  // Reading past the end gives empty again and must not move the noted instant.
  EXPECT_FALSE(read(stream).has_value());
  EXPECT_EQ(end->get(), noted);
}

TEST(ChunkStream, AChannelClosedBeforeAnyChunkStillNotesTheEnd) {
  auto [tx, rx] = rt::unbounded_channel<std::vector<float>>();
  auto end = std::make_shared<orc::OnceInstant>();
  auto stream = orc::build_chunk_stream(std::move(rx), end);
  // No chunk was sent, so the very first read is the one that finds the end.
  tx.close();
  EXPECT_FALSE(read(stream).has_value());
  EXPECT_TRUE(end->get().has_value());
}

TEST(ChunkStream, TheFirstWriterOfTheEndWins) {
  auto [tx, rx] = rt::unbounded_channel<std::vector<float>>();
  auto end = std::make_shared<orc::OnceInstant>();
  // Five seconds back, so it cannot be mistaken for the time the stream finds the end.
  const auto earlier = Clock::now() - std::chrono::seconds(5);
  EXPECT_TRUE(end->set(earlier));
  auto stream = orc::build_chunk_stream(std::move(rx), end);
  tx.close();
  // The stream tries to note the end here, but the instant is already set and keeps its value.
  EXPECT_FALSE(read(stream).has_value());
  EXPECT_EQ(end->get(), earlier);
  // set() reports whether it stored the value, so a late writer can tell that it lost.
  EXPECT_FALSE(end->set(Clock::now()));
}

}  // namespace
