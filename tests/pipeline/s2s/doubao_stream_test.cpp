// One Doubao AST connection and the session loop over it, against the fake managed route.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "pipeline/s2s/doubao_realtime.hpp"
#include "pipeline/s2s/doubao_session.hpp"
#include "pipeline/s2s/realtime_fixture.hpp"
#include "relay/state.hpp"
#include "service/session.hpp"
#include "state/app_state.hpp"
#include "state/audio_fault.hpp"
#include "support/fake_audio_parts.hpp"
#include "support/pipeline/fake_ast_peer.hpp"

namespace pipeline::s2s {
namespace {

using namespace std::chrono_literals;
using namespace test_support;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The peer expects this token, and the session file written below hands the same one to the
// client.
constexpr const char* kToken = "tok-doubao";
// A fixed wall-clock time, so that the spoken times in captions can be compared exactly.
constexpr std::uint64_t kWallMs = 1'000'000;

// Some events wrap the caption in an outer object and others are the caption itself; this gives
// the tests one shape to read.
json caption_of(const json& p) { return p.contains("caption") ? p["caption"] : p; }

std::vector<int> events_of(const AstSession& s) {
  std::vector<int> out;
  for (const auto& r : s.requests) out.push_back(r.event);
  return out;
}

// Keeps only the audio messages (event 200), one size for each batch, so start and finish requests
// don't disturb the list.
std::vector<std::size_t> task_sizes(const AstSession& s) {
  std::vector<std::size_t> out;
  for (const auto& r : s.requests)
    if (r.event == 200) out.push_back(r.samples.size());
  return out;
}

// A sentence in both subtitles, its speech and its end, as the service sends them.
std::vector<ws::Step> sentence(int start_ms, int end_ms, std::vector<float> speech) {
  // The source subtitle runs through events 650 to 652 and the translation through 653 to 655.
  // Each later text replaces the earlier one instead of adding to it, and the translation's final
  // event carries the spoken times. The speech comes between the two translation texts.
  return {ast_send({.event = 650}),
          ast_send({.event = 651, .text = "你好"}),
          ast_send({.event = 652, .text = "你好世界"}),
          ast_send({.event = 653}),
          ast_send({.event = 654, .text = "Hello"}),
          ast_send({.event = 350}),
          ast_send({.event = 352, .data = ast_audio(speech)}),
          ast_send({.event = 655, .text = "Hello world", .start_time = start_ms, .end_time = end_ms}),
          ast_send({.event = 351})};
}

// Adds the fake peer, a loaded session and a recording stop callback to the shared realtime
// fixture. Tests change `source`, `target` or `dt` before they call start, since that is when the
// values are handed to the session.
struct DoubaoStream : testing::RealtimeFixture {
  static void SetUpTestSuite() { trust_test_ca(); }

  FakeAstPeer peer{kToken, TlsMode::Localhost};
  DoubaoOptions options;
  DoubaoTiming dt;
  std::string source = "zh";
  std::string target = "en";
  // Guards `stops`, which the session's task fills while the test thread reads it.
  std::mutex stops_mu;
  std::vector<std::string> stops;

  DoubaoStream() {
    // Old global state has to go before the new session is loaded, and the file must be complete
    // before load_session reads it.
    service::testing::reset();
    relay::testing::reset();
    const auto data = dir / "session";
    std::filesystem::create_directories(data);
    std::ofstream(data / std::string(service::kSessionFileName))
        << json{{"endpoint", peer.endpoint()}, {"token", kToken}}.dump();
    service::load_session(data, peer.endpoint());
    dt.realtime = timing();
    dt.start_limit = 2s;
    dt.wall_ms = [] { return kWallMs; };
    // Puts the session's clock at 10 s, the base for the timeline numbers that the tests expect.
    advance(10s);
  }
  ~DoubaoStream() override {
    // The tasks use the peer, the flags and the global session, so they must end before the reset
    // and before the members are destroyed.
    scope.end_all();
    service::testing::reset();
    relay::testing::reset();
  }

  // Only records the message and stops nothing, so a test can tell one stop from several.
  FaultStop counting_stop() {
    return [this](const platform::webview::AppHandle&, std::uint64_t, std::string message) {
      std::lock_guard lock(stops_mu);
      stops.push_back(std::move(message));
    };
  }
  std::vector<std::string> stop_messages() {
    std::lock_guard lock(stops_mu);
    return stops;
  }

  // The session task: a speaking one with the fixture's clip, else a caption one.
  rt::JoinHandle<void> start(bool speaking, orchestrator::Direction direction = orchestrator::Direction::Outgoing,
                             std::uint64_t generation = 4, bool real_stop = false) {
    // An empty function makes the session use its own way of stopping, through the application
    // state.
    FaultStop stop = real_stop ? FaultStop{} : counting_stop();
    if (speaking) {
      // The input queue is moved into the task, and so is the clip when speaking. A second start
      // in the same test therefore needs a new channel and a new clip first.
      return scope.spawn(run_doubao_realtime(app, generation, direction, "seg-d", std::nullopt, source, target, options,
                                             std::move(*rx), running, DoubaoAudioOutput{24000, std::move(*clip)}, dt,
                                             std::move(stop)));
    }
    // The caption session gets neither a clip nor an output rate, so it has nowhere to play speech
    // that the service sends anyway.
    return scope.spawn(run_doubao_captions(app, generation, direction, "seg-d", source, target, options, std::move(*rx),
                                           running, dt, std::move(stop)));
  }

  // `connection` counts from zero and `requests` includes the start request: peer_has(0, 2) means
  // that the first connection has sent its start and one batch of audio.
  bool peer_has(std::size_t connection, std::size_t requests) {
    return peer.wait_until([&](const std::vector<AstSession>& s) {
      return s.size() > connection && s[connection].requests.size() >= requests;
    });
  }

  std::optional<json> last_caption() {
    const auto events = caption_events();
    if (events.empty()) return std::nullopt;
    return caption_of(events.back());
  }
};

TEST_F(DoubaoStream, TranslationModeSpeaksAndCaptionModeOnlyCaptions) {
  for (const bool speaking : {true, false}) {
    SCOPED_TRACE(speaking ? "translation" : "captions");
    log.clear();
    // The previous round moved the old queue and may have used the clip, so each round gets new
    // ones and clears what was heard and captioned.
    auto [s, r] = live_audio::channel([this] { return now(); });
    tx.emplace(std::move(s));
    rx.emplace(std::move(r));
    clip = playback.first.reserve_slot(false);
    heard.clear();
    clip_rx.reset();
    {
      std::lock_guard lock(mu);
      captions.clear();
    }
    // The peer plays the sentence once the first audio message has arrived.
    peer.set_scripts({AstScript{.on_task = {{1, sentence(20, 50, std::vector<float>(2400, 0.5f))}}}});
    const std::size_t before = peer.sessions().size();
    tx->send(std::vector<float>(1600, 0.1f));
    auto task = start(speaking);
    // Start request and audio have both arrived before the input is closed, so the finish request
    // is the third message and the order below is fixed.
    ASSERT_TRUE(peer_has(before, 2));
    close_input();
    task.wait_blocking();

    const auto session = peer.sessions().at(before);
    EXPECT_EQ(events_of(session), (std::vector<int>{100, 200, 102}));
    EXPECT_EQ(session.requests[0].mode, speaking ? "s2s" : "s2t");
    EXPECT_EQ(session.requests[1].samples.size(), 1600u);
    EXPECT_TRUE(session.violations.empty()) << session.violations.front();
    EXPECT_EQ(count_lines(fmt::format("Outgoing doubao-ast {} session started (zh → en, logid {})",
                                      speaking ? "s2s" : "s2t", kAstLogId)),
              1u);
    // Origin 9.9 s (one 100 ms batch sent at 10 s), every event at 10 s, the sentence ending at 50 ms.
    EXPECT_EQ(count_lines("translated_subtitle_lag_ms=50"), 1u);
    // Each 100 is 10.0 s minus the origin of 9.9 s, in milliseconds. The lag of 50 above is the
    // same 100 minus the sentence's end at 50 ms.
    EXPECT_EQ(count_lines("subtitle_timing spoken=20-50ms src_start=100 src_first=100 src_last=100 src_end=100 "
                          "src_n=1 tr_start=100 tr_first=100 tr_end=100 tr_n=1 open_segments=0"),
              1u);
    EXPECT_EQ(count_lines("Outgoing doubao-ast session seg-d finished"), 1u);
    EXPECT_EQ(count_lines("reconnecting"), 0u);

    const auto events = caption_events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(caption_of(events.front())["phase"], "llm");
    const auto last = caption_of(events.back());
    EXPECT_EQ(last["phase"], "tts");
    EXPECT_EQ(last["sourceText"], "你好世界");
    EXPECT_EQ(last["translatedText"], "Hello world");
    EXPECT_EQ(last["timings"]["lagMs"], 50);
    // The timeline's origin lies 100 ms before the wall time, and the spoken times count from
    // there: 1,000,000 - 100 + 20 gives 999,920 for the start, and the end comes to 999,950.
    EXPECT_EQ(last["spokenStartAt"], kWallMs - 100 + 20);
    EXPECT_EQ(last["spokenEndAt"], kWallMs - 100 + 50);
    const auto heard_now = clip_samples();
    if (speaking) {
      ASSERT_EQ(heard_now.size(), 2400u);
      EXPECT_NEAR(heard_now.front(), 0.5f, 1e-4);
      ASSERT_TRUE(last["translatedAudioPath"].is_string());
      EXPECT_TRUE(std::filesystem::exists(last["translatedAudioPath"].get<std::string>()));
    } else {
      // The script sends speech in caption mode as well. It must be neither played nor recorded.
      EXPECT_TRUE(heard_now.empty());
      EXPECT_TRUE(last["translatedAudioPath"].is_null());
    }
    EXPECT_TRUE(stop_messages().empty());
  }
}

TEST_F(DoubaoStream, InputGoesOutInBatchesOfEightyMillisecondsAndTheRestBeforeTheFinish) {
  // 80 ms at 16 kHz are 1280 samples. Two chunks of 500 fall short, the third brings the batch to
  // 1500, and the remaining 1000 go out because the input ended. Chunks are joined but not split.
  for (int i = 0; i < 5; ++i) tx->send(std::vector<float>(500, 0.1f));
  // Closing before the start doesn't lose the queued audio: the session sends all of it before
  // event 102.
  close_input();
  start(true).wait_blocking();
  const auto session = peer.sessions().at(0);
  EXPECT_EQ(events_of(session), (std::vector<int>{100, 200, 200, 102}));
  EXPECT_EQ(task_sizes(session), (std::vector<std::size_t>{1500, 1000}));
  EXPECT_TRUE(session.violations.empty());
}

// One connection's outcome for a script; `close_early` ends the input as soon as the first batch
// is out, so what the script sends after FinishSession arrives while draining.
struct DoubaoOnce : DoubaoStream {
  // Runs a single connection without the reconnecting loop. An empty result is a normal end, and a
  // string is the reason for the failure.
  ConnectionResult once(AstScript script, bool close_early, bool speaking = true) {
    peer.set_scripts({std::move(script)});
    // The rows read the same clock as the connection. They are passed by reference, so they have
    // to live until wait_blocking has returned.
    CaptionRows rows(4, app, orchestrator::Direction::Outgoing, "seg-o", std::nullopt, target, dt.realtime.now);
    tx->send(std::vector<float>(1600, 0.1f));
    if (close_early) close_input();
    // `input` refers to the test's own receiver and is not moved, unlike in start.
    auto task = scope.spawn(run_doubao_once({.direction = orchestrator::Direction::Outgoing,
                                             .clip = speaking ? &*clip : nullptr,
                                             .output_rate = 24000,
                                             .options = options,
                                             .source_language = source,
                                             .target_language = target,
                                             .input = *rx,
                                             .rows = rows,
                                             .running = running,
                                             .timing = dt}));
    return task.wait_blocking();
  }
};

TEST_F(DoubaoOnce, ServiceFailuresFailWhileStreamingAndEndTheSessionWhileDraining) {
  const struct {
    std::string name;
    std::vector<ws::Step> steps;
    std::optional<std::string> streaming;  // the start of the error before the input ended
  } cases[] = {
      {"failing status",
       {ast_send({.event = 651, .status = 45000002, .message = "bad audio"})},
       "server error (45000002): bad audio"},
      {"SessionFailed", {ast_send({.event = 153})}, "SessionFailed"},
      {"drop", {ast_send({.event = 651, .text = "x"}), ws::drop()}, "ws recv: "},
      {"statuses 0 and 20000000 are success",
       {ast_send({.event = 651, .text = "a", .status = 0}), ast_send({.event = 651, .text = "b", .status = 20000000}),
        ast_send({.event = 152})},
       std::nullopt},
      {"undecodable binary is skipped", {ws::send_binary("\xFF\xFF\xFF"), ast_send({.event = 152})}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto [s, r] = live_audio::channel([this] { return now(); });
      tx.emplace(std::move(s));
      rx.emplace(std::move(r));
      // The input stays open, so the steps arrive while the connection is still streaming and an
      // error has to be reported.
      const auto result = once(AstScript{.on_task = {{1, c.steps}}}, false);
      EXPECT_EQ(result.has_value(), c.streaming.has_value());
      if (result && c.streaming) {
        EXPECT_THAT(*result, StartsWith(*c.streaming));
      }
    }
    // Cases that end normally have no second half, as there is no failure to compare.
    if (!c.streaming) continue;
    auto [s, r] = live_audio::channel([this] { return now(); });
    tx.emplace(std::move(s));
    rx.emplace(std::move(r));
    // The same failures now come after FinishSession. All the audio has been sent by then, so a
    // broken tail ends the session without an error, and nothing is sent again on a new
    // connection.
    EXPECT_EQ(once(AstScript{.on_finish = c.steps}, true), std::nullopt);
  }
  // The failing status was played twice, once streaming and once draining, yet this line is
  // written only once.
  EXPECT_EQ(count_lines("Outgoing doubao-ast server error (45000002): bad audio"), 1u);
  EXPECT_EQ(count_lines("doubao-ast decode failed: "), 1u);
}

TEST_F(DoubaoOnce, ACloseFrameFailsEvenWhileDraining) {
  // Contrast with a dropped connection, which is forgiven at this stage: a close frame carries the
  // service's reason, and the loop needs it to recognise the idle timeout.
  EXPECT_EQ(once(AstScript{.on_finish = {ws::close(4000, "idle_timeout")}}, true),
            "service closed: code 4000 reason idle_timeout");
}

TEST_F(DoubaoOnce, SpeechAndSubtitleEdges) {
  // 2401 bytes: 600 whole samples and one stray byte.
  std::string odd = ast_audio(std::vector<float>(600, 0.5f)) + "x";
  // A quiet chunk longer than the collapser keeps, then a quiet chunk it empties entirely.
  const auto quiet = ast_audio(std::vector<float>(9600, 0.0f));
  // The 9600 quiet samples before this chunk use up exactly what the collapser lets through, so
  // these 2400 vanish completely.
  const auto more_quiet = ast_audio(std::vector<float>(2400, 0.0f));
  // The loud samples come first and restart the quiet count. The speech arrives before any text,
  // and it must still end up in the recording of the row that the text fills.
  EXPECT_EQ(
      once(AstScript{.on_task = {{1,
                                  {ast_send({.event = 352, .data = odd}), ast_send({.event = 352, .data = quiet}),
                                   ast_send({.event = 352, .data = more_quiet}), ast_send({.event = 651, .text = "hi"}),
                                   // End 0: no lag, no spoken window, the row closes all the same.
                                   ast_send({.event = 655, .text = "hello", .start_time = 0, .end_time = 0}),
                                   ast_send({.event = 351}), ast_send({.event = 152})}}}},
           false),
      std::nullopt);
  // The odd chunk plays whole, the quiet run stops at 400 ms and the chunk after it is neither
  // played nor kept in the sentence's recording (16-bit samples after a 44-byte header).
  EXPECT_EQ(clip_samples().size(), 600u + 9600u);
  EXPECT_EQ(count_lines("translated_subtitle_lag_ms"), 0u);
  const auto last = last_caption();
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["phase"], "tts");
  EXPECT_EQ((*last)["translatedText"], "hello");
  EXPECT_TRUE((*last)["spokenStartAt"].is_null());
  EXPECT_TRUE((*last)["timings"]["lagMs"].is_null());
  ASSERT_TRUE((*last)["translatedAudioPath"].is_string());
  // 600 + 9600 samples of two bytes each and the header make 20444 bytes. The recording therefore
  // holds just what was played.
  EXPECT_EQ(std::filesystem::file_size((*last)["translatedAudioPath"].get<std::string>()), 44u + 2 * (600u + 9600u));
}

TEST_F(DoubaoOnce, AStallAfterTheFinishEndsAtTheTailDeadline) {
  std::thread clock([this] {
    // Start, audio and finish are three requests. Moving the clock earlier would spend the waiting
    // time before the drain has begun.
    peer_has(0, 3);
    // The drain waits 8 s on the session's clock.
    for (int i = 0; i < 100 && count_lines("tail deadline reached") == 0; ++i) {
      advance(1s);
      std::this_thread::sleep_for(10ms);
    }
  });
  // The peer stays connected but silent. Reaching the deadline counts as a normal end with a
  // warning in the log, not as a failure to retry.
  EXPECT_EQ(once(AstScript{.on_finish = {ws::stall()}}, true), std::nullopt);
  clock.join();
  EXPECT_EQ(count_lines("Outgoing session=seg-o tail deadline reached; translation may be incomplete"), 1u);
}

// The session loop: which failures stop the whole bridge (once), which reconnect.
struct DoubaoSessionLoop : DoubaoStream {
  // start moves the queue and the clip away, so each case in the loop below needs new ones.
  void fresh_io() {
    auto [s, r] = live_audio::channel([this] { return now(); });
    tx.emplace(std::move(s));
    rx.emplace(std::move(r));
    clip = playback.first.reserve_slot(false);
  }
};

TEST_F(DoubaoSessionLoop, TerminalFailuresStopTheBridgeOnceAndOthersReconnect) {
  const std::string room_message = "Room captions could not start. Check your connection and try again.";
  const std::string idle_message = "idle_timeout: Translation stopped after 10 minutes of silence.";
  // Used twice, because the same refusal must stop a room session and be retried in a normal one.
  const auto refused_start = AstScript{.on_start = {ast_send({.event = 150, .status = 45000001, .message = "no"})}};
  const struct {
    std::string name;
    std::string source;
    bool speaking;
    AstScript script;
    bool close_early;  // the queue is closed: the failure comes while draining
    // Set when the failure is final: the loop must then end by itself, with this one message.
    std::optional<std::string> stop;
    std::string reconnect;  // otherwise the reason in the reconnect line
  } cases[] = {
      {"room start refused", "zhen", false, refused_start, false, room_message, {}},
      {"room SessionFailed at start",
       "zhen",
       false,
       AstScript{.on_start = {ast_send({.event = 153})}},
       false,
       room_message,
       {}},
      {"start refused outside room mode", "zh", true, refused_start, false, std::nullopt,
       "(session start failed (45000001): no) — reconnecting in 1s"},
      {"upgrade 401",
       "zh",
       true,
       AstScript{.upgrade = WsScript::Upgrade::Refuse, .refuse_status = 401},
       false,
       std::string(state::kSessionRejected),
       {}},
      {"idle close mid-stream",
       "zh",
       true,
       AstScript{.on_task = {{1, {ws::close(4000, "idle_timeout")}}}},
       false,
       idle_message,
       {}},
      {"idle close with the queue closed",
       "zh",
       true,
       AstScript{.on_finish = {ws::close(4000, "idle_timeout")}},
       true,
       idle_message,
       {}},
      {"drop mid-stream", "zh", true, AstScript{.on_task = {{1, {ws::drop()}}}}, false, std::nullopt, "(ws recv: "},
      {"room session finished by the service", "zhen", false, AstScript{.on_task = {{1, {ast_send({.event = 152})}}}},
       false, std::nullopt, "(Room captions session ended) — reconnecting in 1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    {
      std::lock_guard lock(stops_mu);
      stops.clear();
    }
    // Cases that reconnect leave the flag cleared, and the next session would end at once if it
    // found it so.
    running->store(true);
    fresh_io();
    peer.set_scripts({c.script});
    // Counts refused upgrades too, which the 401 case needs to show that there was no second try.
    const std::size_t before = peer.connection_count();
    source = c.source;
    tx->send(std::vector<float>(1600, 0.1f));
    if (c.close_early) close_input();
    auto task = start(c.speaking);
    if (c.stop) {
      // Nobody clears `running` here, so the task can only return because the loop gave up by
      // itself.
      task.wait_blocking();
      EXPECT_EQ(stop_messages(), std::vector<std::string>{*c.stop});
      EXPECT_EQ(count_lines("reconnecting"), 0u);
      EXPECT_EQ(peer.connection_count(), before + 1);
    } else {
      EXPECT_TRUE(wait_line(c.reconnect));
      // A session that reconnects would go on for as long as the flag is set, so it is cleared
      // once the expected reason has been logged.
      running->store(false);
      task.wait_blocking();
      EXPECT_TRUE(stop_messages().empty());
      for (const auto& m : log.messages("s2s")) {
        if (m.find(c.reconnect) != std::string::npos) {
          // The reason must stand in the loop's own error line and not merely somewhere in the
          // log.
          EXPECT_THAT(m, StartsWith("Outgoing doubao-ast session error ("));
        }
      }
    }
    // Both ways out, a final failure and a cleared flag, end with this line exactly once.
    EXPECT_EQ(count_lines("Outgoing doubao-ast session seg-d finished"), 1u);
  }
}

TEST_F(DoubaoSessionLoop, NothingListeningIsRetriedAfterASecond) {
  std::string dead;
  {
    // This peer exists only long enough to provide an address. Once it is destroyed nothing
    // listens there, and connecting fails.
    FakeAstPeer gone{kToken, TlsMode::Localhost};
    dead = gone.endpoint();
  }
  service::testing::reset();
  std::ofstream(dir / "session" / std::string(service::kSessionFileName))
      << json{{"endpoint", dead}, {"token", kToken}}.dump();
  service::load_session(dir / "session", dead);
  auto task = start(true);
  // Two such lines show that the loop keeps trying after the first failure instead of giving up.
  EXPECT_TRUE(wait_line("doubao-ast session error (connect: ", 2));
  // Each failed attempt announces the same wait of one second, so the two counts agree.
  EXPECT_EQ(count_lines("— reconnecting in 1s"), count_lines("doubao-ast session error (connect: "));
  running->store(false);
  task.wait_blocking();
  EXPECT_TRUE(stop_messages().empty());
}

// Each connection has a timeline of its own: sentences heard before a drop are not matched with
// translations on the next connection.
TEST_F(DoubaoSessionLoop, AReconnectionStartsWithAnEmptyTimeline) {
  // The first connection hears one whole sentence and the beginning of another, then drops. The
  // short sleep gives those events time to arrive. The second connection receives only a
  // translation.
  peer.set_scripts(
      {AstScript{.on_task = {{1,
                              {ast_send({.event = 650}), ast_send({.event = 651, .text = "a"}),
                               ast_send({.event = 652, .text = "ab"}), ast_send({.event = 650}), ws::sleep(20ms),
                               ws::drop()}}}},
       AstScript{.on_task = {{1,
                              {ast_send({.event = 654, .text = "x"}),
                               ast_send({.event = 655, .text = "xy", .start_time = 0, .end_time = 80})}}}}});
  tx->send(std::vector<float>(1600, 0.1f));
  auto task = start(true);
  // Waits for the start request of the second connection. Its script answers only to audio, so
  // another chunk is sent now.
  ASSERT_TRUE(peer_has(1, 1));
  tx->send(std::vector<float>(1600, 0.1f));
  ASSERT_TRUE(wait_line("subtitle_timing"));
  close_input();
  task.wait_blocking();
  // Had the old timeline survived, src_n would count the sentence heard before the drop and
  // open_segments the unfinished one. tr_start is "none" because this script has no event 653.
  EXPECT_EQ(count_lines("subtitle_timing spoken=0-80ms src_start=none src_first=none src_last=none src_end=none "
                        "src_n=0 tr_start=none tr_first=100 tr_end=100 tr_n=1 open_segments=0"),
            1u);
}

// Without an injected stop the session stops the bridge through the application state, and the
// user reads the rejection as it is.
TEST_F(DoubaoSessionLoop, ARefusedCredentialStopsTheRunningBridgeWithTheRejectionMessage) {
  auto journal = std::make_shared<fakes::AudioJournal>();
  auto st = std::make_shared<state::AppState>([] {});
  // The session finds the state through the app handle, so it must be registered before the
  // session starts.
  app.manage(st);
  st->set_status(app, {"Waiting for meeting audio.", std::nullopt, state::Phase::Waiting});
  st->set_status(app, {"Opening audio devices…", std::nullopt, state::Phase::Starting});
  auto [itx, irx] = rt::unbounded_channel<orchestrator::Injected>();
  auto bridge = std::make_unique<orchestrator::BridgeHandle>(orchestrator::BridgeCells::make(), std::move(itx));
  bridge->mic_capture = std::make_unique<fakes::FakeCaptureStream>(journal, "mic");
  {
    // The lock is held only inside this block and is released before set_status is called again.
    auto g = st->inner.lock();
    state::AppState::store_bridge(g, std::move(bridge));
  }
  st->set_status(app, {"Orvenna running.", std::nullopt, state::Phase::Running});
  // Read once the bridge is running and passed to the session, so that the stop request names this
  // run and not the fixture's default generation.
  const auto generation = st->status().generation;

  peer.set_scripts({AstScript{.upgrade = WsScript::Upgrade::Refuse, .refuse_status = 401}});
  start(true, orchestrator::Direction::Outgoing, generation, true).wait_blocking();
  // The phase is polled, as the bridge may still be shutting down when the session task has ended.
  ASSERT_TRUE(eventually([&] { return st->status().phase == state::Phase::Error; }));
  EXPECT_EQ(st->status().message, state::kSessionRejected);
  EXPECT_EQ(peer.connection_count(), 1u);
}

// Room mode: no rows, each finished translation paired with its stored source sentence.
TEST_F(DoubaoStream, RoomModePairsSentencesWithTranslationsAndKeepsTheNewestThirtyTwo) {
  // The mixed source is what puts the caption session into room mode.
  source = "zhen";
  std::vector<ws::Step> steps;
  // Forty sentences nobody translates: sentence i spans [1000 i, 1000 i + 500].
  for (int i = 0; i < 40; ++i) {
    // Forty sentences are stored and 32 kept, so numbers 8 to 39 remain. None of them makes a
    // caption by itself, because a room caption needs both halves.
    steps.push_back(ast_send({.event = 650}));
    steps.push_back(ast_send({.event = 651, .text = "第"}));
    steps.push_back(ast_send({.event = 652,
                              .text = fmt::format("第{}句我们今天讨论一下新的设计", i),
                              .start_time = 1000 * i,
                              .end_time = 1000 * i + 500}));
  }
  // Sentence 0 fell out of the queue, so its translation finds nothing.
  steps.push_back(
      ast_send({.event = 655, .text = "Sentence zero about the new design", .start_time = 0, .end_time = 400}));
  // The oldest one kept is sentence 8; its source is stored twice, the later one counts.
  steps.push_back(ast_send({.event = 654, .text = "Sentence"}));
  // The span from 8000 to 8400 lies within sentence 8, which ran from 8000 to 8500. The unfinished
  // text just before it sends nothing in this mode.
  steps.push_back(
      ast_send({.event = 655, .text = "Sentence eight about the new design", .start_time = 8000, .end_time = 8400}));
  peer.set_scripts({AstScript{.on_task = {{1, steps}}}});
  tx->send(std::vector<float>(1600, 0.1f));
  auto task = start(false, orchestrator::Direction::Incoming);
  ASSERT_TRUE(peer_has(0, 2));
  ASSERT_TRUE(eventually([&] { return !caption_events().empty(); }));
  close_input();
  task.wait_blocking();
  const auto events = caption_events();
  // Exactly one: the translation of sentence 0 finds no partner and is dropped, not shown without
  // its source.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["sourceText"], "第8句我们今天讨论一下新的设计");
  EXPECT_EQ(events[0]["translatedText"], "Sentence eight about the new design");
  // The session was started as Incoming, so a room caption doesn't simply repeat the session's
  // direction.
  EXPECT_EQ(events[0]["direction"], "outgoing");
  // This is the generation handed to start, here its default of 4.
  EXPECT_EQ(events[0]["roomGeneration"], 4);
  EXPECT_EQ(events[0]["at"], kWallMs);
  EXPECT_EQ(count_lines("subtitle_timing"), 0u);
  EXPECT_EQ(peer.sessions().at(0).requests.at(0).source_language, "zhen");
}

TEST_F(DoubaoStream, RoomModeTakesTheLaterOfTwoFinishedSources) {
  source = "zhen";
  // One started sentence gets two finished texts, ending at 300 and 900. Both end after the
  // translation's start at 100, but only the later one holds the full sentence, and the caption
  // must show that one.
  peer.set_scripts(
      {AstScript{.on_task = {{1,
                              {ast_send({.event = 650}), ast_send({.event = 652, .text = "我们今天", .end_time = 300}),
                               ast_send({.event = 652, .text = "我们今天讨论一下新的设计", .end_time = 900}),
                               ast_send({.event = 655,
                                         .text = "We will discuss the new design today",
                                         .start_time = 100,
                                         .end_time = 900})}}}}});
  tx->send(std::vector<float>(1600, 0.1f));
  auto task = start(false, orchestrator::Direction::Incoming);
  ASSERT_TRUE(eventually([&] { return !caption_events().empty(); }));
  close_input();
  task.wait_blocking();
  const auto events = caption_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["sourceText"], "我们今天讨论一下新的设计");
}

// Audio dropped after the connection took input: the chunk goes back to the queue, the loop
// reconnects at once, and the new connection sends that chunk first.
TEST_F(DoubaoStream, StaleInputIsReturnedAndSentFirstOnTheNextConnection) {
  // The drop is made on the session's own task (at its next clock reading once armed), between
  // two takes of the same connection.
  std::atomic<bool> armed{false};
  std::atomic<bool> injected{false};
  // Set before start, because the session receives its timing there. The callback refers to the
  // two local flags, so the task has to finish before this test returns.
  dt.realtime.now = [this, &armed, &injected] {
    // exchange makes the injection happen once, however often the session reads the clock.
    if (armed.exchange(false)) {
      // This chunk is 2.1 s old by the time the next one is queued. It is the one thrown away as
      // stale, while the 0.5 chunk stays fresh.
      tx->send(std::vector<float>(1600, 0.25f));
      advance(2100ms);
      tx->send(std::vector<float>(1600, 0.5f));
      injected.store(true, std::memory_order_release);
    }
    return now();
  };
  tx->send(std::vector<float>(1600, 0.1f));
  auto task = start(true);
  // The first connection must have sent audio before the drop is armed, since the test is about a
  // connection that already took input.
  ASSERT_TRUE(peer_has(0, 2));
  armed.store(true);
  // The new connection has sent its start and one batch, which must be the returned chunk.
  ASSERT_TRUE(peer_has(1, 2));
  // Both sends have to be over before the input is closed. The acquire here pairs with the release
  // in the callback.
  ASSERT_TRUE(eventually([&] { return injected.load(std::memory_order_acquire); }));
  close_input();
  task.wait_blocking();
  const auto sessions = peer.sessions();
  ASSERT_EQ(sessions.size(), 2u);
  // Only the original chunk went out on the first connection; nothing recorded after the gap was
  // sent there.
  EXPECT_EQ(task_sizes(sessions[0]), (std::vector<std::size_t>{1600}));
  EXPECT_EQ(task_sizes(sessions[1]), (std::vector<std::size_t>{1600}));
  // 0.5 * 32767 is cut to 16383. The stale chunk was filled with 0.25, so the value shows which of
  // the two was sent.
  EXPECT_EQ(sessions[1].requests.at(1).samples.front(), static_cast<std::int16_t>(0.5f * 32767));
  EXPECT_EQ(count_lines("doubao-ast session error (stale input skipped) — reconnecting in 0s"), 1u);
  // The user is told once that some speech was lost, although the session itself goes on.
  EXPECT_EQ(warning_count(), 1u);
}

}  // namespace
}  // namespace pipeline::s2s
