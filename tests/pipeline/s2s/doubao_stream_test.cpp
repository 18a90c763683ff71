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
#include "state/audio_fault.hpp"
#include "support/pipeline/fake_ast_peer.hpp"

namespace pipeline::s2s {
namespace {

using namespace std::chrono_literals;
using namespace test_support;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kToken = "tok-doubao";
constexpr std::uint64_t kWallMs = 1'000'000;

json caption_of(const json& p) { return p.contains("caption") ? p["caption"] : p; }

std::vector<int> events_of(const AstSession& s) {
  std::vector<int> out;
  for (const auto& r : s.requests) out.push_back(r.event);
  return out;
}

std::vector<std::size_t> task_sizes(const AstSession& s) {
  std::vector<std::size_t> out;
  for (const auto& r : s.requests)
    if (r.event == 200) out.push_back(r.samples.size());
  return out;
}

// A sentence in both subtitles, its speech and its end, as the service sends them.
std::vector<ws::Step> sentence(int start_ms, int end_ms, std::vector<float> speech) {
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

struct DoubaoStream : testing::RealtimeFixture {
  static void SetUpTestSuite() { trust_test_ca(); }

  FakeAstPeer peer{kToken, TlsMode::Localhost};
  DoubaoOptions options;
  DoubaoTiming dt;
  std::string source = "zh";
  std::string target = "en";
  std::mutex stops_mu;
  std::vector<std::string> stops;

  DoubaoStream() {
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
    advance(10s);
  }
  ~DoubaoStream() override {
    scope.end_all();
    service::testing::reset();
    relay::testing::reset();
  }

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
  rt::JoinHandle<void> start(bool speaking, orchestrator::Direction direction = orchestrator::Direction::Outgoing) {
    if (speaking) {
      return scope.spawn(run_doubao_realtime(app, 4, direction, "seg-d", std::nullopt, source, target, options,
                                             std::move(*rx), running, DoubaoAudioOutput{24000, std::move(*clip)}, dt,
                                             counting_stop()));
    }
    return scope.spawn(run_doubao_captions(app, 4, direction, "seg-d", source, target, options, std::move(*rx), running,
                                           dt, counting_stop()));
  }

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
    peer.set_scripts({AstScript{.on_task = {{1, sentence(20, 50, std::vector<float>(2400, 0.5f))}}}});
    const std::size_t before = peer.sessions().size();
    tx->send(std::vector<float>(1600, 0.1f));
    auto task = start(speaking);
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
    EXPECT_EQ(last["spokenStartAt"], kWallMs - 100 + 20);
    EXPECT_EQ(last["spokenEndAt"], kWallMs - 100 + 50);
    const auto heard_now = clip_samples();
    if (speaking) {
      ASSERT_EQ(heard_now.size(), 2400u);
      EXPECT_NEAR(heard_now.front(), 0.5f, 1e-4);
      ASSERT_TRUE(last["translatedAudioPath"].is_string());
      EXPECT_TRUE(std::filesystem::exists(last["translatedAudioPath"].get<std::string>()));
    } else {
      EXPECT_TRUE(heard_now.empty());
      EXPECT_TRUE(last["translatedAudioPath"].is_null());
    }
    EXPECT_TRUE(stop_messages().empty());
  }
}

TEST_F(DoubaoStream, InputGoesOutInBatchesOfEightyMillisecondsAndTheRestBeforeTheFinish) {
  for (int i = 0; i < 5; ++i) tx->send(std::vector<float>(500, 0.1f));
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
  ConnectionResult once(AstScript script, bool close_early, bool speaking = true) {
    peer.set_scripts({std::move(script)});
    CaptionRows rows(4, app, orchestrator::Direction::Outgoing, "seg-o", std::nullopt, target, dt.realtime.now);
    tx->send(std::vector<float>(1600, 0.1f));
    if (close_early) close_input();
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
      const auto result = once(AstScript{.on_task = {{1, c.steps}}}, false);
      EXPECT_EQ(result.has_value(), c.streaming.has_value());
      if (result && c.streaming) {
        EXPECT_THAT(*result, StartsWith(*c.streaming));
      }
    }
    if (!c.streaming) continue;
    auto [s, r] = live_audio::channel([this] { return now(); });
    tx.emplace(std::move(s));
    rx.emplace(std::move(r));
    EXPECT_EQ(once(AstScript{.on_finish = c.steps}, true), std::nullopt);
  }
  EXPECT_EQ(count_lines("Outgoing doubao-ast server error (45000002): bad audio"), 1u);
  EXPECT_EQ(count_lines("doubao-ast decode failed: "), 1u);
}

TEST_F(DoubaoOnce, ACloseFrameFailsEvenWhileDraining) {
  EXPECT_EQ(once(AstScript{.on_finish = {ws::close(4000, "idle_timeout")}}, true),
            "service closed: code 4000 reason idle_timeout");
}

TEST_F(DoubaoOnce, SpeechAndSubtitleEdges) {
  // 2401 bytes: 600 whole samples and one stray byte.
  std::string odd = ast_audio(std::vector<float>(600, 0.5f)) + "x";
  // A quiet chunk longer than the collapser keeps, then a quiet chunk it empties entirely.
  const auto quiet = ast_audio(std::vector<float>(9600, 0.0f));
  const auto more_quiet = ast_audio(std::vector<float>(2400, 0.0f));
  EXPECT_EQ(
      once(AstScript{.on_task = {{1,
                                  {ast_send({.event = 352, .data = odd}), ast_send({.event = 352, .data = quiet}),
                                   ast_send({.event = 352, .data = more_quiet}), ast_send({.event = 651, .text = "hi"}),
                                   // End 0: no lag, no spoken window, the row closes all the same.
                                   ast_send({.event = 655, .text = "hello", .start_time = 0, .end_time = 0}),
                                   ast_send({.event = 152})}}}},
           false),
      std::nullopt);
  // The odd chunk plays whole, the quiet run stops at 400 ms and the chunk after it plays nothing.
  EXPECT_EQ(clip_samples().size(), 600u + 9600u);
  EXPECT_EQ(count_lines("translated_subtitle_lag_ms"), 0u);
  const auto last = last_caption();
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["phase"], "tts");
  EXPECT_EQ((*last)["translatedText"], "hello");
  EXPECT_TRUE((*last)["spokenStartAt"].is_null());
  EXPECT_TRUE((*last)["timings"]["lagMs"].is_null());
}

TEST_F(DoubaoOnce, AStallAfterTheFinishEndsAtTheTailDeadline) {
  std::thread clock([this] {
    peer_has(0, 3);
    // The drain waits 8 s on the session's clock.
    for (int i = 0; i < 100 && count_lines("tail deadline reached") == 0; ++i) {
      advance(1s);
      std::this_thread::sleep_for(10ms);
    }
  });
  EXPECT_EQ(once(AstScript{.on_finish = {ws::stall()}}, true), std::nullopt);
  clock.join();
  EXPECT_EQ(count_lines("Outgoing session=seg-o tail deadline reached; translation may be incomplete"), 1u);
}

}  // namespace
}  // namespace pipeline::s2s
