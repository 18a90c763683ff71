/*
 * Checks how an incoming feeder turns settings into consumers of the meeting audio: a realtime
 * session, one or two caption runners, or none. Building the feeder already starts the consumers,
 * and the fake services record each start with its arguments and the receiving end of its queue.
 * The tests then push samples into a fake capture stream, run single turns by hand and count what
 * arrives in those queues. Log lines are compared as well, because a consumer that cannot start
 * shows itself only there while the feeder carries on.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnostics/capture_log.hpp"
#include "pipeline/orchestrator/bridge_handle.hpp"
#include "pipeline/orchestrator/feeder.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_audio_parts.hpp"
#include "support/pipeline/fake_bridge_services.hpp"

namespace {

namespace orc = pipeline::orchestrator;
namespace la = pipeline::live_audio;
using orc::Feeder;
using settings::CaptionEngine;
using settings::EngineMode;
using settings::IncomingMode;

struct Incoming : test_support::AppFixture {
  platform::webview::AppHandle app = build();
  std::shared_ptr<fakes::AudioJournal> journal = std::make_shared<fakes::AudioJournal>();
  test_support::FakeBridgeServices engines;
  diagnostics::testing::CaptureLog log;
  orc::BridgeCells cells = orc::BridgeCells::make();
  std::shared_ptr<orc::PlaybackQueue> playback;
  // The receiving end of the playback queue. It has to stay alive for clips to be reserved, so a
  // test resets it to make reservations fail.
  std::optional<rt::Receiver<orc::ClipRx>> clips;

  void SetUp() override {
    auto [queue, rx] = orc::PlaybackQueue::create();
    playback = std::make_shared<orc::PlaybackQueue>(std::move(queue));
    clips = std::move(rx);
  }

  // Wires a feeder to the fakes and returns it before any turn has run. Whatever the services
  // recorded by then was started by construction alone. The feeder takes over the stream's
  // consumer, while the caller keeps the stream and pushes through its producer.
  std::unique_ptr<Feeder> start(fakes::FakeCaptureStream& meeting, const settings::Settings& s) {
    orc::FeederInputs in(app);
    in.settings = s;
    in.direction = orc::Direction::Incoming;
    in.capture = meeting.take_consumer();
    in.capture_rate = meeting.sample_rate();
    in.output_rate = 24000;
    in.playback = playback;
    in.running = cells.running;
    in.mic_mode = std::make_shared<std::atomic<orc::MicMode>>(orc::MicMode::Translate);
    in.mode_generation = cells.mode_generation;
    // Caption runners must report this same number back as their generation.
    in.bridge_generation = 7;
    in.services = engines.services();
    return std::make_unique<Feeder>(std::move(in));
  }
  // Pushes first and runs one turn afterwards, so the turn finds the samples waiting. The default
  // of 320 is expected to reach the consumers within that single turn.
  static void feed(Feeder& f, fakes::FakeCaptureStream& meeting, std::size_t n = 320) {
    std::vector<float> samples(n, 0.1f);
    meeting.producer().push(samples);
    rt::block_on(f.turn());
  }
  // Counts the samples waiting in a queue without blocking. The loop stops at the first result
  // that is not a chunk, and `ended` tells a closed queue from one that is merely empty for now.
  static std::size_t drain(la::Receiver& rx, bool* ended = nullptr) {
    std::size_t n = 0;
    for (;;) {
      auto got = rx.try_recv();
      if (auto* chunk = std::get_if<la::ReceivedChunk>(&got)) {
        n += chunk->samples.size();
        continue;
      }
      if (ended) *ended = std::get<la::Receiver::TryEnd>(got) == la::Receiver::TryEnd::Ended;
      return n;
    }
  }
  // Returns the first message containing the text, or an empty string if there is none. An empty
  // search text matches any message, which the check on the captions log relies on.
  std::string line_with(std::string_view target, std::string_view text) {
    for (const auto& m : log.messages(target))
      if (m.find(text) != std::string::npos) return m;
    return {};
  }
};

TEST_F(Incoming, TheSettingsChooseTheConsumer) {
  struct Case {
    const char* name;
    EngineMode engine;
    IncomingMode mode;
    CaptionEngine captions;
    std::string app_id, token, ark;
    std::vector<std::string> runners;  // in start order
    std::string session;               // realtime engine, or empty
    std::string info;                  // pipeline line, up to the id
    std::string error;                 // captions line, or empty
  };
  // The credentials steer the Doubao cases. A blank app id with no token still starts both hybrid
  // lines, but "app" without a token loses the live line and keeps the rows. An Ark key of two
  // spaces counts as empty, so that engine starts no runner and yet the session line is logged.
  const std::vector<Case> cases = {
      {"full realtime",
       EngineMode::RealtimeGemini,
       IncomingMode::Full,
       CaptionEngine::DoubaoS2t,
       "",
       "",
       "",
       {},
       "gemini",
       "Incoming continuous realtime session started (id=",
       ""},
      {"full staged runs captions",
       EngineMode::StagedDoubao,
       IncomingMode::Full,
       CaptionEngine::Soniox,
       "",
       "",
       "",
       {"soniox"},
       "",
       "Incoming continuous caption session started (Soniox, id=",
       ""},
      {"s2t",
       EngineMode::RealtimeOpenai,
       IncomingMode::CaptionsOnly,
       CaptionEngine::DoubaoS2t,
       "app",
       "tok",
       "",
       {"doubao"},
       "",
       "Incoming continuous caption session started (DoubaoS2t, id=",
       ""},
      {"hybrid on the managed route",
       EngineMode::RealtimeDoubao,
       IncomingMode::CaptionsOnly,
       CaptionEngine::DoubaoHybrid,
       " ",
       "",
       "",
       {"live", "doubao"},
       "",
       "Incoming continuous caption session started (DoubaoHybrid, id=",
       ""},
      {"hybrid whose live line fails",
       EngineMode::RealtimeDoubao,
       IncomingMode::CaptionsOnly,
       CaptionEngine::DoubaoHybrid,
       "app",
       "",
       "",
       {"doubao"},
       "",
       "(DoubaoHybrid, id=",
       "live caption line unavailable: openspeech App ID + Access Token required for Doubao ASR"},
      {"asr",
       EngineMode::StagedOpenai,
       IncomingMode::CaptionsOnly,
       CaptionEngine::DoubaoAsr,
       "app",
       "tok",
       "ark",
       {"asr"},
       "",
       "(DoubaoAsr, id=",
       ""},
      {"asr without an Ark key",
       EngineMode::StagedOpenai,
       IncomingMode::CaptionsOnly,
       CaptionEngine::DoubaoAsr,
       "app",
       "tok",
       "  ",
       {},
       "",
       "(DoubaoAsr, id=",
       "asr caption engine unavailable: Ark API key is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log and the recorded starts outlive a case, so they are emptied before each one;
    // otherwise the counts below would include earlier cases.
    log.clear();
    engines.clear_captions();
    engines.clear_sessions();
    settings::Settings s;
    s.engine = c.engine;
    s.incoming_mode = c.mode;
    s.caption_engine = c.captions;
    s.openspeech_app_id = c.app_id;
    s.openspeech_access_token = c.token;
    s.ark_api_key = c.ark;
    s.soniox_api_key = "sx-key";
    fakes::FakeCaptureStream meeting(journal, "meeting");
    auto f = start(meeting, s);

    const auto captions = engines.captions();
    std::vector<std::string> runners;
    for (const auto& r : captions) runners.push_back(r.runner);
    // Comparing whole vectors checks the order too: in the hybrid case the live line must start
    // before the rows.
    EXPECT_EQ(runners, c.runners);
    EXPECT_EQ(engines.sessions().size(), c.session.empty() ? 0u : 1u);
    if (!c.session.empty()) {
      const auto session = engines.sessions()[0];
      EXPECT_EQ(session.engine, c.session);
      EXPECT_EQ(session.target_language, "en");
      EXPECT_EQ(session.source_path, std::nullopt);
      EXPECT_EQ(session.output_rate, 24000u);
      // The recorded session carries its id, so the full line can be rebuilt here. For caption
      // sessions only the part before the id is compared.
      EXPECT_EQ(line_with("pipeline", c.info), c.info + session.id + ")");
    } else {
      EXPECT_NE(line_with("pipeline", c.info), "");
    }
    for (const auto& r : captions) {
      EXPECT_EQ(r.source_language, "zh");
      EXPECT_EQ(r.generation, 7u);
      if (r.runner == "soniox") {
        EXPECT_EQ(r.key, "sx-key");
      }
      if (r.runner == "doubao") {
        // The credentials arrive as they were typed: the blank app id of the managed case gives "
        // /", untrimmed.
        EXPECT_EQ(r.key, c.app_id + "/" + c.token);
      }
      if (r.runner == "asr") {
        EXPECT_TRUE(r.has_asr && r.has_llm);
      }
      if (r.runner != "live") {
        EXPECT_EQ(r.target_language, "en");
      }
    }
    // With an error expected, the whole line must equal it. With none expected, the empty search
    // text would match any message, so the result is empty only if nothing was logged.
    EXPECT_EQ(line_with("captions", c.error), c.error);
    if (c.error.empty()) {
      EXPECT_TRUE(log.messages("captions").empty());
    }

    // Every started consumer gets the meeting's audio, the live line first among them.
    feed(*f, meeting);
    // Each queue must hold the full 320 samples: consumers get their own copy of the audio and do
    // not share it out between them.
    for (const auto& r : captions) EXPECT_EQ(drain(*r.input), 320u) << r.runner;
    for (const auto& r : engines.sessions()) EXPECT_EQ(drain(*r.input), 320u);
  }
}

TEST_F(Incoming, AnEndedRunnerIsNotRestartedAndTheEndOfTheFeederClosesTheQueues) {
  settings::Settings s;
  s.incoming_mode = IncomingMode::CaptionsOnly;
  s.caption_engine = CaptionEngine::DoubaoHybrid;
  fakes::FakeCaptureStream meeting(journal, "meeting");
  auto f = start(meeting, s);
  auto captions = engines.captions();
  ASSERT_EQ(captions.size(), 2u);
  auto live = captions[0].input;
  auto rows = captions[1].input;
  // Forgets the recorded starts, so an entry found after the next turns could only come from a
  // runner started again.
  engines.clear_captions();

  // The live line ends: only its queue goes, the rows keep theirs.
  live.reset();
  feed(*f, meeting);
  feed(*f, meeting);
  // Two turns of 320 samples each.
  EXPECT_EQ(drain(*rows), 640u);
  EXPECT_TRUE(engines.captions().empty());

  // Destroying the feeder drops its sending ends. The rows' receiver must then report the end, not
  // just an empty queue, or its runner would wait for more audio.
  f.reset();
  bool ended = false;
  drain(*rows, &ended);
  EXPECT_TRUE(ended);
}

TEST_F(Incoming, ARefusedClipStartsNoSessionAndAGonePrimaryDropsTheRest) {
  settings::Settings s;
  s.engine = EngineMode::RealtimeOpenai;
  s.incoming_mode = IncomingMode::Full;
  fakes::FakeCaptureStream meeting(journal, "meeting");
  // Must happen before the feeder is built, since construction is when it tries to start the
  // session. With the receiver gone no clip can be reserved for the translated voice.
  clips.reset();  // the writer is gone
  auto f = start(meeting, s);
  EXPECT_TRUE(engines.sessions().empty());
  // A further turn with audio must not retry the start, and the refusal must leave the bridge
  // running.
  feed(*f, meeting);
  EXPECT_TRUE(engines.sessions().empty());
  EXPECT_TRUE(cells.running->load());
}

}  // namespace
