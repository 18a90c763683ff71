/*
 * Runs the whole caption task against a local fake WebSocket server and checks what went over the
 * wire, which caption events came out and which log lines were written. A test gives the server a
 * script per connection with serve(), queues audio on tx before or after start(), then ends the
 * task through close_input(), the running flag or a failure. Deadlines follow the fixture's clock,
 * which moves by advance(), while the task and server run on real time. That is why tests wait for
 * a frame, row or log line before moving the clock or changing the input.
 */
#include "pipeline/captions/soniox_captions.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "pipeline/providers/soniox_proto.hpp"
#include "pipeline/s2s/realtime_fixture.hpp"
#include "support/fake_ws_server.hpp"
#include "support/pipeline/soniox_peer.hpp"
#include "support/test_certs.hpp"

namespace pipeline::captions {
namespace {

using namespace std::chrono_literals;
namespace ws = test_support::ws;
namespace peer = test_support::soniox;
using platform::webview::Json;
using test_support::FakeWsServer;
using test_support::TlsMode;
using test_support::WsConnection;
using test_support::WsScript;

const std::string kKey = "snx-secret-key";

struct Soniox : s2s::testing::RealtimeFixture {
  std::unique_ptr<FakeWsServer> server;
  // The clock is the fixture's, so a deadline cannot pass on a slow machine until a test calls
  // advance(). The tick stays real and short, and a "second" of reconnect delay lasts 1 ms, so a
  // line saying "in 1s" costs the test almost nothing.
  SonioxTiming t = [this] {
    SonioxTiming timing;
    timing.now = [this] { return now(); };
    timing.tick = 2ms;
    timing.delay_second = 1ms;
    return timing;
  }();

  // Every suite sets up TLS before its first task runs: OpenSSL's exit-time clean-up must come after
  // the runtime's threads have ended, or their per-thread error state is reported as leaked.
  static void SetUpTestSuite() { test_support::trust_test_ca(); }

  // Has to run before start(), because the task finds the server through the environment. Trailing
  // slashes go so that the request path is joined with a single one.
  void serve(TlsMode mode, std::vector<WsScript> scripts) {
    server = std::make_unique<FakeWsServer>(mode);
    server->set_scripts(std::move(scripts));
    std::string base = server->url("");
    while (base.ends_with('/')) base.pop_back();
    ::setenv("OV_SONIOX_BASE", base.c_str(), 1);
  }
  // Moves the receiver out of rx, so a test can call this once. Changes to t, such as a shorter
  // connect limit, have to be made before it.
  rt::JoinHandle<void> start(std::string source = "en") {
    return scope.spawn(run_soniox_captions(app, 7, kKey, std::move(source), "fr", "seg-1", std::move(*rx), running, t));
  }
  // Connections count from 0. One that has not been made yet counts as not ready instead of being
  // indexed. The configuration message is a frame too, so n = 1 means the session was configured
  // and n = 2 that audio or the end marker followed.
  bool frames_reach(std::size_t n, std::size_t connection = 0) {
    return server->wait_until([&](const std::vector<WsConnection>& cs) {
      return cs.size() > connection && cs[connection].frames.size() >= n;
    });
  }
  // The caption events of one phase, as (source, translation).
  std::vector<std::pair<std::string, std::string>> rows(std::string_view phase) {
    std::vector<std::pair<std::string, std::string>> out;
    // In these tests "llm" events carry the text of a row that is still open, and "tts" events the
    // final text of a closed one.
    for (const auto& e : caption_events())
      if (e["phase"] == phase) out.emplace_back(e["sourceText"], e["translatedText"]);
    return out;
  }
  // Runs after each test of the fixture, so the check that the key stays out of the log covers the
  // failure paths as well. The variable is removed so that the next test does not inherit this
  // server's address.
  ~Soniox() override {
    ::unsetenv("OV_SONIOX_BASE");
    for (const auto& m : log.messages()) EXPECT_EQ(m.find(kKey), std::string::npos) << m;
  }
};

struct SonioxEndToEnd : Soniox, ::testing::WithParamInterface<TlsMode> {};

TEST_P(SonioxEndToEnd, StreamsFramesAndTurnsTokensIntoRows) {
  WsScript s;
  // The two awaited frames are the configuration and the first audio. The partial "Bon" is
  // replaced by the final "Bonjour", while " world" is shown first as a partial and comes again as
  // final text once the audio has ended.
  s.steps = {ws::await_frames(2), ws::send_text(peer::tokens({{"Hello"}, {"Bon", false, true}})),
             // Damaged and repeated-key responses are skipped.
             ws::send_text("{\"tokens\":["), ws::send_text(R"({"finished":false,"finished":true})"),
             ws::send_text(peer::tokens({{" world", false}, {"Bonjour", true, true}})),
             peer::on_end_of_audio({ws::send_text(peer::tokens({{" world"}, {"<end>"}, {" le monde", true, true}})),
                                    ws::send_text(peer::finished())})};
  serve(GetParam(), {s});
  tx->send(std::vector<float>(1700, 0.5f));
  auto task = start();
  // The input stays open until the second batch is on screen; closing it earlier would let the
  // end-of-audio answers mix with the partials checked here.
  ASSERT_TRUE(test_support::eventually([&] {
    const auto r = rows("llm");
    return !r.empty() && r.back() == std::pair<std::string, std::string>{"Hello world", "Bonjour"};
  }));
  close_input();
  task.wait_blocking();

  const auto c = server->connections().at(0);
  EXPECT_EQ(c.target, "/transcribe-websocket");
  ASSERT_EQ(c.frames.size(), 4u);
  EXPECT_FALSE(c.frames[0].binary);
  EXPECT_EQ(c.frames[0].data, providers::soniox::first_message(kKey, "en", "fr"));
  // 1,700 samples: one full frame while streaming, the last 100 samples when the input ends.
  EXPECT_TRUE(c.frames[1].binary);
  // 1,600 samples of two bytes each.
  EXPECT_EQ(c.frames[1].data.size(), 3200u);
  // 16383.5 becomes 16383, which is 0x3fff, sent low byte first. Rounding up would give 0x4000 and
  // the bytes 00 40.
  EXPECT_EQ(c.frames[1].data.substr(0, 2), "\xff\x3f");  // 0.5 × 32767, truncated
  EXPECT_TRUE(c.frames[2].binary);
  EXPECT_EQ(c.frames[2].data.size(), 200u);
  EXPECT_FALSE(c.frames[3].binary);
  // An empty text frame tells the service that the audio has ended.
  EXPECT_EQ(c.frames[3].data, "");

  // "finished" closes the row with everything the service sent for it.
  EXPECT_EQ(rows("tts"), (std::vector<std::pair<std::string, std::string>>{{"Hello world", "Bonjour le monde"}}));
  // One failure for the cut-off array and one for the repeated key; only the first is an
  // end-of-data error, hence the single Eof below.
  EXPECT_EQ(count_lines("JSON response decode failed at soniox_captions.cpp:"), 2u);
  EXPECT_EQ(count_lines("category=Eof"), 1u);
  EXPECT_EQ(count_lines("soniox caption session connected (en → fr)"), 1u);
  EXPECT_EQ(count_lines("soniox caption session seg-1 finished"), 1u);
  EXPECT_EQ(count_lines("reconnecting"), 0u);
  EXPECT_EQ(warning_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, SonioxEndToEnd, ::testing::Values(TlsMode::Plain, TlsMode::Localhost));

TEST_F(Soniox, RowClosesAtItsDeadlineWithoutANextWordAndTheStopClosesTheLast) {
  WsScript s;
  // The translation arrives after the end marker and still joins the marked row, because only a
  // spoken word would start the next one.
  s.steps = {ws::await_frames(1), ws::send_text(peer::tokens({{"Hi"}, {"<end>"}, {"Salut", true, true}}))};
  serve(TlsMode::Plain, {s});
  auto task = start();
  ASSERT_TRUE(test_support::eventually([&] { return !rows("llm").empty() && rows("llm").back().second == "Salut"; }));
  advance(1499ms);
  // Real time for about ten ticks, enough for a row that closes too early to show up.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(rows("tts").empty());
  advance(1ms);
  ASSERT_TRUE(test_support::eventually([&] { return rows("tts").size() == 1; }));
  EXPECT_EQ(rows("tts")[0], (std::pair<std::string, std::string>{"Hi", "Salut"}));
  running->store(false);
  task.wait_blocking();
  // The row was already closed and emptied, so stopping adds no second event.
  EXPECT_EQ(rows("tts").size(), 1u);
  EXPECT_EQ(count_lines("soniox caption session seg-1 finished"), 1u);
}

TEST_F(Soniox, ServiceThatNeverFinishesIsLeftEightSecondsAfterTheInputEnds) {
  WsScript s;
  std::vector<ws::Step> chatter;
  // About two seconds of real chatter, so the service is still sending when the deadline comes.
  // This shows that incoming text does not extend it.
  for (int i = 0; i < 400; ++i) {
    chatter.push_back(ws::send_text(peer::tokens({{"la", false}})));
    chatter.push_back(ws::sleep(5ms));
  }
  s.steps = {ws::await_frames(1), peer::on_end_of_audio(chatter)};
  serve(TlsMode::Plain, {s});
  auto task = start();
  close_input();
  // The second frame is the end marker. Waiting for it makes sure the eight seconds are counted
  // from before the clock moves.
  ASSERT_TRUE(frames_reach(2));
  ASSERT_TRUE(test_support::eventually([&] { return !rows("llm").empty(); }));
  advance(7999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count_lines("tail deadline"), 0u);
  advance(1ms);
  task.wait_blocking();
  EXPECT_EQ(count_lines("Incoming session=seg-1 tail deadline reached; translation may be incomplete"), 1u);
  EXPECT_EQ(count_lines("reconnecting"), 0u);
  // The open row closes as the task ends.
  EXPECT_EQ(rows("tts").size(), 1u);
}

struct FailureCase {
  const char* name;
  WsScript script;
  std::string reason;  // the failure text in the reconnect line
};

// Waits for the configuration message first, so the steps hit a session that is already open.
WsScript after_config(std::vector<ws::Step> steps) {
  WsScript s;
  s.steps = {ws::await_frames(1)};
  s.steps.insert(s.steps.end(), steps.begin(), steps.end());
  return s;
}

// Ends the attempt during the handshake, before any frame can be sent.
WsScript upgrade(WsScript::Upgrade how) {
  WsScript s;
  s.upgrade = how;
  return s;
}

struct SonioxFailures : Soniox, ::testing::WithParamInterface<FailureCase> {};

TEST_P(SonioxFailures, ReconnectAfterOneSecondWithTheFailureText) {
  // Only the stalled handshake runs into this limit, and its expected text repeats the value.
  t.connect_limit = 100ms;
  // The second script holds the new session open, so exactly one failure is logged before the test
  // stops the task.
  serve(TlsMode::Plain, {GetParam().script, after_config({ws::stall()})});
  auto task = start();
  ASSERT_TRUE(wait_line(fmt::format("soniox caption session error ({}) — reconnecting in 1s", GetParam().reason)));
  ASSERT_TRUE(frames_reach(1, 1));
  // At least one, because causes that strike after the configuration have already logged a
  // connection, while a failed handshake has not.
  ASSERT_TRUE(test_support::eventually([&] { return count_lines("soniox caption session connected") >= 1; }));
  // Audio lost while reconnecting is shown once.
  EXPECT_EQ(warning_count(), 1u);
  EXPECT_EQ(count_lines("reason=reconnect"), 1u);
  running->store(false);
  task.wait_blocking();
  EXPECT_EQ(count_lines("soniox caption session seg-1 finished"), 1u);
}

// An empty close reason is kept as empty text, giving "error ()", whereas a close frame with no
// payload at all falls back to "server closed".
INSTANTIATE_TEST_SUITE_P(
    Causes, SonioxFailures,
    ::testing::Values(
        FailureCase{"ErrorWithoutMessage", after_config({ws::send_text(peer::error(401))}), "error 401: "},
        FailureCase{"ErrorWithMessage", after_config({ws::send_text(peer::error(503, "busy"))}), "error 503: busy"},
        FailureCase{"CloseWithReason", after_config({ws::close(1008, "bad key")}), "bad key"},
        FailureCase{"CloseWithoutReason", after_config({ws::close(1000)}), ""},
        FailureCase{"CloseWithoutPayload", after_config({ws::close(0)}), "server closed"},
        FailureCase{"Refused", upgrade(WsScript::Upgrade::Refuse), "connect: HTTP error: 401 Unauthorized"},
        FailureCase{"ConnectStalls", upgrade(WsScript::Upgrade::Stall), "connect: operation timed out after 100ms"}),
    [](const auto& info) { return std::string(info.param.name); });

// Audio the queue dropped after this connection had sent some: the chunk goes back to the queue,
// the next connection starts at once, and the loss is shown to the user once.
TEST_F(Soniox, StaleInputReconnectsAtOnceAndItsLossIsShownOnce) {
  serve(TlsMode::Plain, {after_config({})});
  tx->send(std::vector<float>(1600, 0.1f));
  auto task = start();
  // The first audio has to be on the wire before the queue overflows, or the loss would not fall
  // in the middle of a connection.
  ASSERT_TRUE(frames_reach(2));
  // Longer than the queue holds: its first 16 samples are dropped as it is queued.
  tx->send(std::vector<float>(32016, 0.2f));
  ASSERT_TRUE(wait_line("soniox caption session error (stale input skipped) \u2014 reconnecting in 0s"));
  ASSERT_TRUE(frames_reach(1, 1));
  close_input();
  // The returned chunk was over the reconnect backlog and went when the next connection started.
  ASSERT_TRUE(wait_line("Incoming session=seg-1 reason=closed_expired discarded_input_ms=2000"));
  // The 32,000 samples that were left, 2,000 ms at 16 per millisecond, were discarded, so only the
  // configuration and the end marker reach the second connection.
  ASSERT_TRUE(frames_reach(2, 1));
  EXPECT_EQ(server->connections()[1].frames[1].data, "");
  running->store(false);
  task.wait_blocking();
  EXPECT_EQ(warning_count(), 1u);
  EXPECT_EQ(count_lines("reason=reconnect"), 0u);
  EXPECT_EQ(server->connections()[0].frames.size(), 2u);
}

TEST_F(Soniox, DroppedTransportIsAReceiveError) {
  serve(TlsMode::Plain, {after_config({ws::drop()}), after_config({ws::stall()})});
  auto task = start();
  // Matches only the start of the text; what follows the colon comes from the transport.
  ASSERT_TRUE(wait_line("soniox caption session error (ws recv: "));
  ASSERT_TRUE(frames_reach(1, 1));
  running->store(false);
  task.wait_blocking();
}

TEST_F(Soniox, FailureAfterTheInputClosedEndsTheTask) {
  serve(TlsMode::Plain, {upgrade(WsScript::Upgrade::Refuse)});
  tx->send(std::vector<float>(800, 0.1f));
  // Closed before the task starts, so the refusal finds no more input to wait for and the task
  // ends instead of retrying. The 800 queued samples are reported as 50 ms.
  close_input();
  auto task = start();
  task.wait_blocking();
  EXPECT_EQ(server->connection_count(), 1u);
  EXPECT_EQ(warning_count(), 1u);
  EXPECT_EQ(count_lines("Incoming session=seg-1 reason=closed_after_error discarded_input_ms=50"), 1u);
  EXPECT_EQ(count_lines("reconnecting"), 0u);
  EXPECT_EQ(count_lines("soniox caption session seg-1 finished"), 1u);
}

TEST_F(Soniox, BlankSourceSendsNoHintsAndTheEndOfInputWithoutAudioSendsOnlyTheEmptyFrame) {
  serve(TlsMode::Plain, {after_config({peer::on_end_of_audio({ws::send_text(peer::finished())})})});
  close_input();
  auto task = start("  ");
  // Nothing stops the task from outside: the service's "finished" reply to the empty frame ends
  // it.
  task.wait_blocking();
  const auto c = server->connections().at(0);
  ASSERT_EQ(c.frames.size(), 2u);
  EXPECT_EQ(Json::parse(c.frames[0].data).contains("language_hints"), false);
  EXPECT_EQ(c.frames[1].data, "");
  EXPECT_TRUE(caption_events().empty());
}

}  // namespace
}  // namespace pipeline::captions
