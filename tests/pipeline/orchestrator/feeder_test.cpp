/*
 * Tests what a feeder does in both directions, whatever consumers it has: the three-second input
 * window, the watchdog for a silent microphone, resampling to 16 kHz and the end of the loop.
 * Turns are run by hand against a clock that the test sets, so window boundaries can be hit to the
 * millisecond. An empty window stops the bridge if it belongs to the microphone but is only logged
 * if it belongs to the meeting. A bridge has to be started in the application state before the
 * inputs are built, because they carry its generation.
 */
#include "pipeline/orchestrator/feeder.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "diagnostics/capture_log.hpp"
#include "pipeline/orchestrator/bridge_handle.hpp"
#include "state/app_state.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_audio_parts.hpp"

namespace {

using namespace std::chrono_literals;
namespace orc = pipeline::orchestrator;
using orc::Direction;
using orc::Feeder;
using orc::MicMode;
using state::AppState;
using state::Phase;
using test_support::eventually;

// A monotonic clock that only moves when the test says so.
struct ManualClock {
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(0);
  orc::FeederTiming timing() const {
    orc::FeederTiming t;
    // The function keeps its own reference to the counter, so it stays valid independently of this
    // object, and later calls to set() are seen by a feeder already running.
    t.now = [ns = ns] { return orc::FeederInstant(std::chrono::nanoseconds(ns->load())); };
    t.idle_sleep = 1ms;
    return t;
  }
  void set(std::chrono::nanoseconds at) { ns->store(at.count()); }
};

struct FeederTest : test_support::AppFixture {
  platform::webview::AppHandle app = build();
  std::shared_ptr<fakes::AudioJournal> journal = std::make_shared<fakes::AudioJournal>();
  std::shared_ptr<AppState> st = std::make_shared<AppState>([] {});
  diagnostics::testing::CaptureLog log;
  ManualClock clock;
  orc::BridgeCells cells = orc::BridgeCells::make();
  std::uint64_t generation = 0;

  // The state has to be registered with the application before a feeder runs, since the watchdog's
  // stop goes through it.
  FeederTest() { app.manage(st); }

  // A bridge in the application state the way the start command leaves it, so the watchdog's stop
  // has something to stop.
  void start_bridge() {
    st->set_status(app, {"Waiting for meeting audio.", std::nullopt, Phase::Waiting});
    st->set_status(app, {"Opening audio devices…", std::nullopt, Phase::Starting});
    auto [tx, rx] = rt::unbounded_channel<orc::Injected>();
    auto h = std::make_unique<orc::BridgeHandle>(cells, std::move(tx));
    {
      auto g = st->inner.lock();
      AppState::store_bridge(g, std::move(h));
    }
    st->set_status(app, {"Orvenna running.", std::nullopt, Phase::Running});
    // Read after the last status change and passed on by inputs(), so start_bridge() has to come
    // first or the feeder would carry the number of an earlier bridge.
    generation = st->status().generation;
  }

  orc::FeederInputs inputs(Direction direction, fakes::FakeCaptureStream& capture) {
    orc::FeederInputs in(app);
    in.direction = direction;
    in.capture = capture.take_consumer();
    in.capture_rate = capture.sample_rate();
    in.running = cells.running;
    // An incoming feeder gets a cell of its own fixed to Translate, so the microphone's mode does
    // not touch it. The generation counter below is shared by both directions.
    in.mic_mode =
        direction == Direction::Outgoing ? cells.mic_mode : std::make_shared<std::atomic<MicMode>>(MicMode::Translate);
    in.mode_generation = cells.mode_generation;
    in.bridge_generation = generation;
    in.timing = clock.timing();
    return in;
  }

  static Feeder::Step turn(Feeder& f) { return rt::block_on(f.turn()); }
  static void push(fakes::FakeCaptureStream& capture, std::size_t n, float value) {
    std::vector<float> samples(n, value);
    // A push into a nearly full ring could take fewer samples, which would make later counts
    // misleading.
    ASSERT_EQ(capture.producer().push(samples), n);
  }
  std::vector<std::string> pipeline_lines() const { return log.messages("pipeline"); }
};

const std::string kWatchdogLine = std::string("Outgoing: ") + orc::kSilentMicrophoneReason;

TEST_F(FeederTest, ASilentMicrophoneStopsTheBridgeOnceThreeSecondsAfterStartInEveryMode) {
  for (const MicMode mode : {MicMode::Mute, MicMode::Original, MicMode::Translate}) {
    SCOPED_TRACE(static_cast<int>(mode));
    // The previous pass ended with its flag cleared, so each mode needs fresh cells.
    cells = orc::BridgeCells::make();
    cells.mic_mode->store(mode);
    // Set before the feeder is built, because the window counts from that moment. Starting at 10 s
    // shows that it is not measured from the clock's zero.
    clock.set(10s);
    start_bridge();
    log.clear();
    fakes::FakeCaptureStream mic(journal, "mic");
    // Queued before the feeder started: discarded, so it neither feeds the window nor the guard.
    push(mic, 4000, 0.5f);
    Feeder f(inputs(Direction::Outgoing, mic));

    // One millisecond short of the window nothing happens; at exactly three seconds, 13 s on the
    // clock, the watchdog fires.
    clock.set(10s + 2999ms);
    EXPECT_EQ(turn(f), Feeder::Step::Sleep);
    EXPECT_TRUE(cells.running->load());

    clock.set(13s);
    EXPECT_EQ(turn(f), Feeder::Step::Ended);
    EXPECT_FALSE(cells.running->load());
    // A turn after the end reports the end again without repeating the log line, which the count
    // below confirms.
    EXPECT_EQ(turn(f), Feeder::Step::Ended);
    const auto lines = pipeline_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kWatchdogLine), 1);
    // The flag is cleared within the turn, but the stop that moves the state to Error completes
    // later, so it is waited for.
    ASSERT_TRUE(eventually([&] { return st->status().phase == Phase::Error; }));
    EXPECT_EQ(st->status().message, orc::kSilentMicrophoneReason);
    EXPECT_FALSE(st->has_bridge());
  }
}

TEST_F(FeederTest, SamplesArrivingInTheBoundaryTurnKeepTheBridgeRunning) {
  start_bridge();
  fakes::FakeCaptureStream mic(journal, "mic");
  Feeder f(inputs(Direction::Outgoing, mic));
  clock.set(3s);
  push(mic, 160, 0.25f);
  // The turn has to read the capture before it judges the window; the other way round, these 160
  // samples would come too late and the bridge would stop.
  EXPECT_EQ(turn(f), Feeder::Step::Continue);
  EXPECT_TRUE(cells.running->load());
  EXPECT_TRUE(pipeline_lines().empty());

  // Those samples opened the next window, which then reports them.
  clock.set(6s);
  EXPECT_EQ(turn(f), Feeder::Step::Sleep);
  // A constant 0.25 has an RMS of 0.25, and 20·log10(0.25) is about -12.0 dB.
  EXPECT_EQ(pipeline_lines(), std::vector<std::string>{"Outgoing input level -12.0 dBFS (peak 0.250) over 3s"});
  EXPECT_TRUE(cells.running->load());
}

TEST_F(FeederTest, OnceRunningIsClearedNothingMoreHappens) {
  start_bridge();
  fakes::FakeCaptureStream mic(journal, "mic");
  Feeder f(inputs(Direction::Outgoing, mic));
  cells.running->store(false);
  push(mic, 500, 0.5f);
  clock.set(30s);
  EXPECT_EQ(turn(f), Feeder::Step::Ended);
  // The samples are still in the ring: the flag is checked before anything is read. The clock at
  // 30 s would otherwise have set off the watchdog too.
  EXPECT_EQ(mic.producer().fill(), 500u);
  EXPECT_TRUE(pipeline_lines().empty());
  EXPECT_EQ(st->status().phase, Phase::Running);
}

TEST_F(FeederTest, ASilentMeetingOnlyLogs) {
  start_bridge();
  fakes::FakeCaptureStream meeting(journal, "meeting");
  Feeder f(inputs(Direction::Incoming, meeting));
  const std::string waiting = "Incoming: no meeting capture callbacks in the last 3s; waiting for application audio";
  // The windows close at 3 s and 6 s; the turn at 5 s falls inside the second one and must add no
  // line, so two are expected.
  for (auto at : {3s, 5s, 6s}) {
    clock.set(at);
    EXPECT_EQ(turn(f), Feeder::Step::Sleep);
  }
  const auto lines = pipeline_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), waiting), 2);
  EXPECT_TRUE(log.messages("audio").empty());
  EXPECT_TRUE(cells.running->load());
  EXPECT_EQ(st->status().phase, Phase::Running);
}

TEST_F(FeederTest, TheLevelLineReportsTheWindowsRmsAndPeak) {
  struct Case {
    float value;
    std::string line;
  };
  // For a constant signal RMS and peak both equal the magnitude, so 1 and -1 give the same line
  // and 0.5 gives about -6.0 dB. Pure zeros have no finite logarithm and are reported as -100.0;
  // they still count as input, so the watchdog stays quiet.
  const std::vector<Case> cases = {
      {1.0f, "Outgoing input level +0.0 dBFS (peak 1.000) over 3s"},
      {-1.0f, "Outgoing input level +0.0 dBFS (peak 1.000) over 3s"},
      {0.0f, "Outgoing input level -100.0 dBFS (peak 0.000) over 3s"},
      {0.5f, "Outgoing input level -6.0 dBFS (peak 0.500) over 3s"},
  };
  start_bridge();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    log.clear();
    clock.set(0s);
    fakes::FakeCaptureStream mic(journal, "mic");
    Feeder f(inputs(Direction::Outgoing, mic));
    // More than one read's worth: the backlog is worked off in consecutive turns.
    push(mic, 3000, c.value);
    // A turn reads a limited amount: 3000 samples take exactly three turns, and the fourth finds
    // the ring empty.
    EXPECT_EQ(turn(f), Feeder::Step::Continue);
    EXPECT_EQ(turn(f), Feeder::Step::Continue);
    EXPECT_EQ(turn(f), Feeder::Step::Continue);
    EXPECT_EQ(turn(f), Feeder::Step::Sleep);
    clock.set(3s);
    EXPECT_EQ(turn(f), Feeder::Step::Sleep);
    EXPECT_EQ(pipeline_lines(), std::vector<std::string>{c.line});
    // The peak restarts with the window; an empty next window is the watchdog's.
    clock.set(4s);
    push(mic, 10, c.value * 0.5f);
    turn(f);
    clock.set(6s);
    turn(f);
    ASSERT_EQ(pipeline_lines().size(), 2u);
    // The second window holds only samples of half the size. A peak carried over from the first
    // would show 1.000 instead of 0.500.
    EXPECT_NE(pipeline_lines()[1].find(fmt::format("(peak {:.3f})", std::fabs(c.value) * 0.5f)), std::string::npos)
        << pipeline_lines()[1];
    EXPECT_TRUE(cells.running->load());
  }
}

TEST_F(FeederTest, CaptureAt48kHzGivesChunksInWholeBlocks) {
  start_bridge();
  fakes::FakeCaptureStream mic(journal, "mic", 48000);
  Feeder f(inputs(Direction::Outgoing, mic));
  push(mic, 1000, 0.1f);
  EXPECT_EQ(turn(f), Feeder::Step::Continue);
  // The resampler works on blocks of 1024 input samples, so the first 1000 are held back and yield
  // no output.
  EXPECT_TRUE(f.last_chunk().empty());
  EXPECT_EQ(f.resampler_pending(), 1000u);
  push(mic, 1000, 0.1f);
  EXPECT_EQ(turn(f), Feeder::Step::Continue);
  const auto one_block = f.last_chunk().size();
  EXPECT_NEAR(static_cast<double>(one_block), 1024.0 / 3.0, 1.0);
  // Of the 2000 samples pushed, one block of 1024 was used, giving about 341 at a third of the
  // rate, and 976 wait for the next.
  EXPECT_EQ(f.resampler_pending(), 976u);
}

TEST_F(FeederTest, AtSixteenKilohertzChunksAreTheSamplesThemselves) {
  start_bridge();
  fakes::FakeCaptureStream mic(journal, "mic");
  Feeder f(inputs(Direction::Outgoing, mic));
  const std::vector<float> samples = {0.1f, -0.2f, 0.3f};
  mic.producer().push(samples);
  EXPECT_EQ(turn(f), Feeder::Step::Continue);
  // Exact equality: at this rate the samples must pass through untouched, with nothing held back
  // to fill a block.
  EXPECT_EQ(f.last_chunk(), samples);
}

TEST_F(FeederTest, AModeChangeRestartsBothFeedersResamplers) {
  start_bridge();
  fakes::FakeCaptureStream mic(journal, "mic", 48000);
  fakes::FakeCaptureStream meeting(journal, "meeting", 48000);
  Feeder out(inputs(Direction::Outgoing, mic));
  Feeder in(inputs(Direction::Incoming, meeting));
  push(mic, 700, 0.1f);
  push(meeting, 900, 0.1f);
  turn(out);
  turn(in);
  EXPECT_EQ(out.resampler_pending(), 700u);
  EXPECT_EQ(in.resampler_pending(), 900u);

  // Both feeders watch this counter, so the incoming one restarts too although its own mode cell
  // never changes. Samples held from before the change are discarded and do not leak into the new
  // mode's audio.
  cells.mode_generation->fetch_add(1);
  cells.mic_mode->store(MicMode::Translate);
  turn(out);
  turn(in);
  EXPECT_EQ(out.resampler_pending(), 0u);
  EXPECT_EQ(in.resampler_pending(), 0u);
}

TEST_F(FeederTest, TheTaskEndsWhenRunningIsCleared) {
  start_bridge();
  fakes::FakeCaptureStream mic(journal, "mic");
  auto task = rt::spawn(orc::feeder_task(inputs(Direction::Outgoing, mic)));
  push(mic, 100, 0.1f);
  // An empty ring proves the task is running and reading. The fake clock stands still, so the
  // watchdog cannot be what ends it.
  ASSERT_TRUE(eventually([&] { return mic.producer().fill() == 0; }));
  cells.running->store(false);
  // The handle is used only to wait and nothing is aborted: the task has to return by itself. The
  // phase checked next shows that an ordinary end is not reported as an error.
  task.abort_handle().wait_blocking();
  EXPECT_EQ(st->status().phase, Phase::Running);
}

}  // namespace
