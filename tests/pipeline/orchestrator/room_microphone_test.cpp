// The room-microphone bridge: its caption languages, its feeder on a manual clock, and the handle it
// returns over the fake audio layer.

#include "pipeline/orchestrator/room_microphone.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnostics/capture_log.hpp"
#include "error/ov_error.hpp"
#include "pipeline/orchestrator/bridge_start.hpp"
#include "pipeline/orchestrator/feeder.hpp"
#include "state/app_state.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_audio_backend.hpp"
#include "support/pipeline/bridge_state.hpp"
#include "support/pipeline/fake_bridge_services.hpp"

namespace {

using namespace std::chrono_literals;
namespace orc = pipeline::orchestrator;
using state::Phase;
using test_support::eventually;

// When both languages are exactly zh or en, in any combination, source and target are both zhen.
// Otherwise the source is their language and the target is mine, so zh/ja gives ja to zh. The
// match is literal: en-US and ZH do not count as en and zh and take the ordinary path.
TEST(RoomLanguages, ChineseEnglishPairsAreCaptionedBothWays) {
  struct Case {
    const char* mine;
    const char* theirs;
    const char* source;
    const char* target;
  };
  const Case cases[] = {
      {"zh", "en", "zhen", "zhen"}, {"en", "zh", "zhen", "zhen"},   {"en", "en", "zhen", "zhen"},
      {"zh", "ja", "ja", "zh"},     {"en-US", "zh", "zh", "en-US"}, {"ZH", "en", "en", "ZH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mine) + "/" + c.theirs);
    EXPECT_EQ(orc::room_languages(c.mine, c.theirs), std::make_pair(std::string(c.source), std::string(c.target)));
  }
}

// Puts a running bridge into the app state without starting a real one. Feeder turns are called
// directly and the clock moves by hand, so the silence limit is tested to the millisecond without
// waiting.
struct RoomTest : test_support::AppFixture {
  platform::webview::AppHandle app = build();
  std::shared_ptr<state::AppState> st = std::make_shared<state::AppState>([] {});
  std::shared_ptr<test_support::ManualTime> time = std::make_shared<test_support::ManualTime>();
  std::shared_ptr<fakes::AudioJournal> journal = std::make_shared<fakes::AudioJournal>();
  orc::BridgeCells cells = orc::BridgeCells::make();
  diagnostics::testing::CaptureLog log;
  std::uint64_t generation = 0;

  RoomTest() {
    app.manage(st);
    // The feeder gets this generation, and its fault has to match the stored bridge for the state
    // to change. A second stored bridge would need its own number.
    generation = test_support::store_running_bridge(*st, app, cells);
    time->set(50s);
  }
  orc::RoomTiming timing() {
    // Just the clock is replaced; the silence limit stays at its default, which is what the first
    // test measures.
    orc::RoomTiming t;
    t.now = time->clock();
    return t;
  }
  static void push(fakes::FakeCaptureStream& mic, std::size_t n, float value = 0.25f) {
    std::vector<float> samples(n, value);
    // A push that does not fit completely fails here, so the sample counts in the tests can be
    // relied on.
    ASSERT_EQ(mic.producer().push(samples), n);
  }
};

TEST_F(RoomTest, ThreeSilentSecondsStopTheBridgeOnceAndEarlierSamplesAreNeverSent) {
  fakes::FakeCaptureStream mic(journal, "room mic", 48000);
  push(mic, 4800);  // captured before the feeder started
  auto queue = pipeline::live_audio::channel();
  orc::RoomFeeder feeder(app, generation, mic.take_consumer(),
                         pipeline::resample::StreamResampler::with_block(48000, 16000, 1024), std::move(queue.first),
                         timing());
  // The first turn throws away the 4800 samples already in the ring and reports nothing to do; the
  // queue is still empty afterwards.
  EXPECT_EQ(feeder.turn(), orc::RoomFeeder::Step::Sleep);
  EXPECT_TRUE(std::holds_alternative<pipeline::live_audio::Receiver::TryEnd>(queue.second.try_recv()));

  // Audio keeps the feeder alive and goes to the session at 16 kHz.
  time->advance(2s);
  // 3072 samples are three turns of 1024, and at a third of the rate they make at most 1024
  // samples for the session.
  push(mic, 3072);
  int turns = 0;
  while (feeder.turn() == orc::RoomFeeder::Step::Continue) ++turns;
  EXPECT_EQ(turns, 3);  // at most 1024 samples a turn
  std::size_t sent = 0;
  for (;;) {
    auto item = queue.second.try_recv();
    // Any result other than a chunk ends the loop, so an empty queue finishes the count.
    const auto* chunk = std::get_if<pipeline::live_audio::ReceivedChunk>(&item);
    if (!chunk) break;
    sent += chunk->samples.size();
  }
  // A third of what arrived after the start, less the part of a block the resampler holds back;
  // the earlier 4800 samples would have made it more.
  EXPECT_GT(sent, 900u);
  EXPECT_LE(sent, 1024u);

  // Silence is measured from the last audio, not from the start. Audio came at 52 s, so 54.999 s
  // is still within the limit and 55 s reaches it; counted from the start at 50 s the bridge would
  // have stopped at 53 s.
  time->advance(2999ms);
  EXPECT_EQ(feeder.turn(), orc::RoomFeeder::Step::Sleep);
  EXPECT_EQ(st->status().phase, Phase::Running);
  time->advance(1ms);
  EXPECT_EQ(feeder.turn(), orc::RoomFeeder::Step::Ended);
  // A further turn after the end must stay Ended without raising the fault again; the single log
  // line counted below depends on it.
  EXPECT_EQ(feeder.turn(), orc::RoomFeeder::Step::Ended);
  // The stop is carried out elsewhere, so the phase has to be awaited and not read at once.
  ASSERT_TRUE(eventually([&] { return st->status().phase == Phase::Error; }));
  EXPECT_EQ(st->status().message, orc::kSilentMicrophoneReason);
  EXPECT_EQ(st->status().last_error, orc::kSilentMicrophoneReason);
  EXPECT_TRUE(log.contains("audio fault; stopping bridge generation="));
  const auto lines = log.messages("audio");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("audio fault;"); }), 1);
}

TEST_F(RoomTest, AClosedCaptionQueueEndsTheFeederQuietly) {
  fakes::FakeCaptureStream mic(journal, "room mic");
  auto queue = pipeline::live_audio::channel();
  orc::RoomFeeder feeder(app, generation, mic.take_consumer(),
                         pipeline::resample::StreamResampler::with_block(16000, 16000, 1024), std::move(queue.first),
                         timing());
  EXPECT_EQ(feeder.turn(), orc::RoomFeeder::Step::Sleep);
  { auto gone = std::move(queue.second); }
  push(mic, 512);
  // The clock has not moved since the last turn, so the missing receiver is what ends the feeder
  // and not silence.
  EXPECT_EQ(feeder.turn(), orc::RoomFeeder::Step::Ended);
  // Ten seconds are well past the silence limit, but a feeder that has ended no longer checks it:
  // the bridge stays Running.
  time->advance(10s);
  EXPECT_EQ(feeder.turn(), orc::RoomFeeder::Step::Ended);
  EXPECT_EQ(st->status().phase, Phase::Running);
}

TEST_F(RoomTest, TheRoomBridgeCaptionsTheChosenMicrophoneAndRefusesTypedText) {
  test_support::FakeBridgeServices engines;
  auto audio = std::make_shared<fakes::FakeAudioLayer>();
  settings::Settings s;
  s.incoming_app = orc::kRoomMicrophoneApp;
  s.my_language = "zh";
  s.their_language = "en";
  s.openspeech_app_id = "app";
  s.openspeech_access_token = "tok";
  orc::BridgeDeps deps;
  deps.services = engines.services();
  deps.audio = audio->backend();
  // No audio is pushed in this test, so the default limit of three seconds could stop the bridge
  // on a slow machine.
  deps.timing.room.silence_limit = 1h;
  auto h = rt::block_on(orc::start_bridge(app, s, generation, deps));

  // The exact list proves that no output is opened and no meeting app is captured; the microphone
  // is the one device touched.
  EXPECT_EQ(audio->calls(), (std::vector<std::string>{"list", "open_input Built-in Microphone"}));
  EXPECT_TRUE(h->is_room_microphone());
  EXPECT_EQ(h->meeting_capture, nullptr);
  EXPECT_EQ(h->translation_output, nullptr);
  EXPECT_TRUE(h->tasks.empty());
  EXPECT_TRUE(h->outgoing_feeder && h->incoming_feeder);
  // The caption session is started in the background, so it may appear after start_bridge has
  // returned.
  ASSERT_TRUE(eventually([&] { return engines.captions().size() == 1; }));
  const auto call = engines.captions()[0];
  EXPECT_EQ(call.runner, "doubao");
  // The key joins app id and access token with a slash.
  EXPECT_EQ(call.key, "app/tok");
  EXPECT_EQ(call.source_language, "zhen");
  EXPECT_EQ(call.target_language, "zhen");
  // 36 characters is the length of a UUID in its hyphenated text form.
  EXPECT_EQ(call.id.size(), 36u);
  EXPECT_EQ(call.generation, generation);
  // No log line of the main start.
  EXPECT_FALSE(log.contains("startup requested"));

  try {
    h->inject_text("hello");
    ADD_FAILURE() << "queued";
  } catch (const OvError& e) {
    EXPECT_EQ(e.display(), "outgoing text queue is closed");
  }
  // A mode change only moves the cells.
  h->set_mic_mode(orc::MicMode::Translate);
  EXPECT_EQ(audio->journal->live(), 1);
  // Dropping the handle has to stop the microphone before reset returns, as the journal is read
  // right after it.
  h.reset();
  EXPECT_EQ(audio->journal->entries(), (std::vector<std::string>{"open mic", "stop mic"}));
}

TEST_F(RoomTest, WithoutTheCaptionSessionTheRoomBridgeDoesNotStart) {
  test_support::FakeBridgeServices engines;
  auto audio = std::make_shared<fakes::FakeAudioLayer>();
  settings::Settings s;
  s.incoming_app = orc::kRoomMicrophoneApp;
  orc::BridgeDeps deps;
  deps.services = engines.services();
  // An empty runner stands for an engine that is not there. The start must refuse before it
  // touches audio, which the empty call list at the end confirms.
  deps.services.run_doubao_captions = nullptr;
  deps.audio = audio->backend();
  try {
    rt::block_on(orc::start_bridge(app, s, generation, deps));
    ADD_FAILURE() << "started";
  } catch (const OvError& e) {
    EXPECT_EQ(e.display(), "room captions are not available in this build");
  }
  EXPECT_TRUE(audio->calls().empty());
}

}  // namespace
