/*
 * Tests the parts of a realtime session that do not depend on a particular service: the back-off
 * rule, the 16-bit sample conversion, the reconnect loop and the handling of one connection. Loop
 * replaces connections with scripted results, so only the loop's decisions are at work. Skeleton
 * runs the same loop over real connections to a fake server, with a tiny protocol whose frames
 * show which chunk went out on which connection. Queue ages and back-off intervals follow the
 * fixture's manual clock, which the hooks advance from inside the session task.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>
#include <functional>

#include "net/base64.hpp"
#include "pipeline/s2s/realtime_fixture.hpp"
#include "support/fake_ws_server.hpp"
#include "support/test_certs.hpp"

namespace pipeline::s2s {
namespace {

using namespace std::chrono_literals;
using testing::RealtimeFixture;
namespace ws = test_support::ws;
using test_support::FakeWsServer;
using test_support::WsScript;

// TLS is set up before any test starts the runtime, as the program does at start-up: the TLS
// library's exit-time clean-up then runs after the runtime's threads are joined, so the per-thread
// state those threads hold is freed instead of reported as leaked.
struct TlsBeforeRuntime : ::testing::Environment {
  void SetUp() override { test_support::trust_test_ca(); }
};
// Registering during static initialization puts SetUp() ahead of the first test. GoogleTest takes
// ownership of the object; the constant exists only so that the call runs.
[[maybe_unused]] const auto* const kTlsBeforeRuntime = ::testing::AddGlobalTestEnvironment(new TlsBeforeRuntime);

Instant at(std::chrono::milliseconds ms) { return Instant(std::chrono::duration_cast<Instant::duration>(ms)); }

TEST(StaleBackoff, WaitsGrowToFourSecondsAndResetAfterThirty) {
  struct Case {
    std::chrono::milliseconds since_last;
    std::uint8_t count;
    StaleBackoff want;
  };
  // Each row expects a wait in seconds and the next count. Less than 30 s after the last error the
  // wait doubles with the count, 1, 2, then 4 at most; at exactly 30 s it falls to 0 and the count
  // to 1. The count stays at 255 instead of wrapping to 0.
  const Case cases[] = {
      {5s, 1, {1, 2}},      {5s, 2, {2, 3}},  {5s, 3, {4, 4}},     {5s, 4, {4, 5}},
      {29999ms, 5, {4, 6}}, {30s, 6, {0, 1}}, {5s, 255, {4, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}ms count {}", c.since_last.count(), c.count));
    EXPECT_EQ(next_stale_backoff(at(100s) + c.since_last, at(100s), c.count), c.want);
  }
  // With no earlier error, the count of 9 plays no part.
  EXPECT_EQ(next_stale_backoff(at(0ms), std::nullopt, 9), (StaleBackoff{0, 1}));
}

TEST(Pcm16, LimitsTruncatesAndReadsBack) {
  const std::vector<float> in{0.0f, 1.0f, -1.0f, 2.0f, -2.0f, 0.5f, -0.5f, std::nanf("")};
  const auto bytes = net::base64_decode(pcm16_base64(in));
  ASSERT_TRUE(bytes);
  std::vector<std::int16_t> got;
  for (std::size_t i = 0; i + 1 < bytes->size(); i += 2)
    got.push_back(static_cast<std::int16_t>((*bytes)[i] | ((*bytes)[i + 1] << 8)));
  // Values are limited to -1..1, scaled by 32767 and cut toward zero: 0.5 gives 16383.5, so 16383.
  // A full negative sample is -32767, and NaN becomes 0.
  EXPECT_EQ(got, (std::vector<std::int16_t>{0, 32767, -32767, 32767, -32767, 16383, -16383, 0}));
  // Reading divides by 32768, so the bytes 00 80 give exactly -1. The fifth byte has no partner
  // and is dropped.
  const std::vector<std::uint8_t> odd{0x00, 0x80, 0xff, 0x7f, 0x12};
  EXPECT_EQ(pcm16_samples(odd), (std::vector<float>{-1.0f, 32767.0f / 32768.0f}));
}

// The loop with connections that are scripted results.
struct Loop : RealtimeFixture {
  // One entry per connection, taken from the front: a string is an error, nullopt a normal end.
  // Once it is empty the lambda clears the flag, so a loop that connects more often than planned
  // stops.
  std::deque<ConnectionResult> results;
  std::function<void()> between;  // runs as each connection starts
  int connections = 0;

  rt::Task<void> run(RealtimeTiming t) {
    // `rows` lives in this coroutine's frame, so the reference handed to the loop stays valid
    // until the co_await ends.
    CaptionRows rows(7, app, orchestrator::Direction::Outgoing, "seg-1", std::nullopt, "en");
    co_await run_session_loop({"realtime session", {}}, rows, *rx, running, orchestrator::Direction::Outgoing, t,
                              [this](CaptionRows&) -> rt::Task<ConnectionResult> {
                                ++connections;
                                if (between) between();
                                if (results.empty()) {
                                  running->store(false);
                                  co_return std::string("no more");
                                }
                                auto r = results.front();
                                results.pop_front();
                                co_return r;
                              });
  }
};

TEST_F(Loop, StaleErrorsBackOffOnTheTaskClock) {
  // The first error has no predecessor and waits 0s; the next four, 5 s apart, wait 1, 2, 4 and 4;
  // the sixth comes 30 s later and starts again at 0s. nullopt then ends the loop.
  for (int i = 0; i < 6; ++i) results.push_back(std::string(kStaleInput));
  results.push_back(std::nullopt);
  // Five errors 5 s apart, then one 30 s after the last.
  between = [this] { advance(connections == 6 ? 30s : 5s); };
  rt::block_on(run(timing()));
  std::vector<std::string> waits;
  for (const auto& m : log.messages("s2s"))
    if (m.find("realtime session error (stale input skipped)") != std::string::npos)
      waits.push_back(m.substr(m.rfind(' ') + 1));
  EXPECT_EQ(waits, (std::vector<std::string>{"0s", "1s", "2s", "4s", "4s", "0s"}));
  // Stale input is neither drained nor shown again here: the connection that found it did both.
  EXPECT_EQ(count_lines("reason=reconnect"), 0u);
  EXPECT_EQ(count_lines("Outgoing realtime session seg-1 finished"), 1u);
}

TEST_F(Loop, OtherErrorsDrainWarnAndWaitASecond) {
  // Gives the drain something to discard: 16000 samples at 16 kHz are the 1000 ms in the log.
  tx->send(std::vector<float>(16000, 0.1f));
  results = {std::string("connect: refused"), std::nullopt};
  rt::block_on(run(timing()));
  EXPECT_EQ(count_lines("Outgoing realtime session error (connect: refused) — reconnecting in 1s"), 1u);
  EXPECT_EQ(count_lines("reason=reconnect discarded_input_ms=1000"), 1u);
  EXPECT_EQ(warning_count(), 1u);
  EXPECT_EQ(connections, 2);
}

TEST_F(Loop, ClosedQueueAfterAnErrorEndsTheTask) {
  tx->send(std::vector<float>(3200, 0.1f));
  // Dropping the sender leaves the 3200 samples readable. The loop drains those 200 ms, finds the
  // queue closed and ends, so the second result stays unused, but the warning is still sent.
  close_input();
  results = {std::string("server closed mid-stream"), std::nullopt};
  rt::block_on(run(timing()));
  EXPECT_EQ(connections, 1);
  EXPECT_EQ(count_lines("reason=closed_after_error discarded_input_ms=200"), 1u);
  EXPECT_EQ(warning_count(), 1u);
  EXPECT_EQ(count_lines("reconnecting"), 0u);
  EXPECT_EQ(count_lines("finished"), 1u);
}

TEST_F(Loop, StopDuringALongBackOffEndsTheTask) {
  results = {std::string("connect: refused"), std::nullopt};
  auto t = timing();
  // With an hour per back-off second, only the cleared flag can end the wait in time. The log
  // still says 1s because it gives the number of seconds, not their length.
  t.backoff_second = 1h;
  auto task = scope.spawn(run(t));
  ASSERT_TRUE(wait_line("reconnecting in 1s"));
  running->store(false);
  ASSERT_TRUE(wait_line("realtime session seg-1 finished"));
  EXPECT_EQ(connections, 1);
}

TEST_F(Loop, TerminalErrorsAreNotRetried) {
  results = {std::string("fatal: no"), std::nullopt};
  CaptionRows rows(7, app, orchestrator::Direction::Incoming, "seg-2", std::nullopt, "en");
  std::vector<std::string> asked;
  // Decides whether an error is final. It also records what it is given, which shows below that it
  // was asked exactly once although the flag was already cleared.
  SessionLoop loop{"gemini session", [&](std::string_view e) {
                     asked.emplace_back(e);
                     return e.starts_with("fatal:");
                   }};
  // The bridge is already stopping when the connection fails: the error is still looked at.
  rt::block_on(run_session_loop(loop, rows, *rx, running, orchestrator::Direction::Incoming, timing(),
                                [this](CaptionRows&) -> rt::Task<ConnectionResult> {
                                  ++connections;
                                  running->store(false);
                                  co_return std::string("fatal: no");
                                }));
  EXPECT_EQ(connections, 1);
  EXPECT_EQ(asked, std::vector<std::string>{"fatal: no"});
  EXPECT_EQ(count_lines("Incoming gemini session seg-2 finished"), 1u);
}

// A tiny protocol on the fake peer: every chunk goes out as "<samples>:<first sample>", the end of
// input as "end"; the peer closes when it reads "end".
struct TinyProtocol final : RealtimeProtocol {
  std::string url;
  std::function<void(int)> on_request;
  std::function<void(std::span<const float>)> on_audio;
  int requests = 0;
  std::string_view label() const override { return "tiny"; }
  std::string_view name() const override { return "realtime"; }
  WsRequest request() override {
    if (on_request) on_request(requests);
    ++requests;
    return {url, {}};
  }
  std::string setup_message() override { return "setup"; }
  std::string_view setup_error() const override { return "setup"; }
  // The hook runs in the session task before the message is built, so a test can change the queue
  // between two takes. An empty span is written as 0 so that s[0] is not read.
  std::optional<Audio> audio_message(std::span<const float> s, std::uint64_t) override {
    if (on_audio) on_audio(s);
    return Audio{fmt::format("{}:{}", s.size(), s.empty() ? 0.0f : s[0]), s.size()};
  }
  std::vector<std::string> end_messages(Instant) override { return {"end"}; }
  MessageOutcome on_message(const WsMessage& m, bool, SpeechOut& speech) override {
    if (m.kind == WsMessage::Kind::Binary)
      speech.play(pcm16_samples(std::span(reinterpret_cast<const std::uint8_t*>(m.data.data()), m.data.size())));
    return MessageOutcome::go_on();
  }
};

// The close in answer to "end" is what lets a session finish instead of waiting or reconnecting.
WsScript closes_on_end() {
  WsScript s;
  s.steps = {ws::on_each_frame([](const test_support::WsFrame& f) {
    std::vector<ws::Step> out;
    if (f.data == "end") out.push_back(ws::close());
    return out;
  })};
  return s;
}

std::vector<std::vector<std::string>> frames_by_connection(const FakeWsServer& server) {
  std::vector<std::vector<std::string>> out;
  for (const auto& c : server.connections()) {
    out.emplace_back();
    for (const auto& f : c.frames) out.back().push_back(f.data);
  }
  return out;
}

struct Skeleton : RealtimeFixture {
  FakeWsServer server;
  TinyProtocol protocol;
  orchestrator::Direction direction = orchestrator::Direction::Outgoing;

  Skeleton() { protocol.url = server.url("/tiny"); }

  rt::Task<void> run(RealtimeTiming t) {
    CaptionRows rows(7, app, direction, "seg-1", std::nullopt, "en", t.now);
    co_await run_session_loop({"realtime session", {}}, rows, *rx, running, direction, t,
                              [&](CaptionRows& r) -> rt::Task<ConnectionResult> {
                                // Each connection gets a new context, but the queue, clip, rows
                                // and protocol are shared, so input still queued when one
                                // connection ends is there for the next.
                                ConnectionContext ctx{"en", *rx, &*clip, r, running, 24000, direction, t};
                                co_return co_await run_connection(ctx, protocol);
                              });
  }
  // Queues a 1600-sample chunk of `value`.
  void chunk(float value) { tx->send(std::vector<float>(1600, value)); }
  // Makes the queue drop a chunk for age, then queues a fresh one: the fresh one reports the drop.
  void dropped_then(float value, std::size_t dropped_chunks = 1) {
    // Moving the clock 2.1 s makes the queued chunk too old to deliver. A single chunk is 1600
    // samples, 100 ms; two are 20000 each, 2500 ms together. The value 0.9 would show up in a
    // frame if a stale chunk were sent.
    for (std::size_t i = 0; i < dropped_chunks; ++i) {
      tx->send(std::vector<float>(dropped_chunks == 1 ? 1600 : 20000, 0.9f));
      advance(2100ms);
    }
    chunk(value);
  }
};

TEST_F(Skeleton, DropsBeforeTheFirstChunkAreSentAndLaterOnesReconnectWithTheChunkFirst) {
  server.set_script(closes_on_end());
  dropped_then(0.25f);
  // The second drop must fall between two takes of the same connection: make it from the session
  // task, while the first chunk is being sent.
  protocol.on_audio = [this](std::span<const float> s) {
    // Only the 0.25 chunk sets off a drop. If the 0.5 chunk did too, each reconnection would cause
    // another.
    if (s[0] == 0.25f) dropped_then(0.5f);
  };
  auto task = scope.spawn(run(timing()));
  ASSERT_TRUE(server.wait_until([](const auto& cs) { return cs.size() >= 2 && cs[1].frames.size() >= 2; }));
  close_input();
  task.wait_blocking();
  const auto frames = frames_by_connection(server);
  ASSERT_EQ(frames.size(), 2u);
  // There is no "end" here because the take that reported the drop ended this connection. Its
  // chunk is not lost: it opens the next one, in frames[1].
  EXPECT_EQ(frames[0], (std::vector<std::string>{"setup", "1600:0.25"}));
  EXPECT_EQ(frames[1], (std::vector<std::string>{"setup", "1600:0.5", "end"}));
  EXPECT_EQ(count_lines("realtime session error (stale input skipped) — reconnecting in 0s"), 1u);
  EXPECT_EQ(count_lines("dropped_input_ms=100 age_ms=0"), 2u);
  EXPECT_EQ(warning_count(), 1u);
  EXPECT_EQ(count_lines("reason=reconnect"), 0u);
}

TEST_F(Skeleton, TwoSecondsDroppedWarnOnOutgoingOnlyAndNotAgainAfterAReconnection) {
  struct Case {
    orchestrator::Direction direction;
    bool after_reconnect;
    std::size_t warnings;
  };
  const Case cases[] = {
      {orchestrator::Direction::Outgoing, false, 1},
      {orchestrator::Direction::Incoming, false, 0},
      {orchestrator::Direction::Outgoing, true, 1},  // the reconnection's own warning only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} after_reconnect={}", orchestrator::debug_name(c.direction), c.after_reconnect));
    FakeWsServer peer;
    WsScript refuse;
    refuse.upgrade = WsScript::Upgrade::Refuse;
    refuse.refuse_status = 500;
    if (c.after_reconnect) {
      peer.set_scripts({refuse, closes_on_end()});
    } else {
      peer.set_script(closes_on_end());
    }
    auto [s, r] = live_audio::channel([this] { return now(); });
    tx.emplace(std::move(s));
    rx.emplace(std::move(r));
    {
      std::lock_guard lock(mu);
      warnings.clear();
    }
    direction = c.direction;
    protocol.url = peer.url("/tiny");
    protocol.requests = 0;
    protocol.on_audio = {};
    // 40,000 samples dropped before the chunk the connection takes first.
    protocol.on_request = [this, c](int n) {
      // Made while the second connection is being requested, because the drain after the refused
      // one would discard anything queued earlier.
      if (c.after_reconnect && n == 1) dropped_then(0.25f, 2);
    };
    if (!c.after_reconnect) dropped_then(0.25f, 2);
    auto task = scope.spawn(run(timing()));
    ASSERT_TRUE(peer.wait_until([&](const auto& cs) { return !cs.empty() && cs.back().frames.size() >= 2; }));
    close_input();
    task.wait_blocking();
    EXPECT_EQ(frames_by_connection(peer).back(), (std::vector<std::string>{"setup", "1600:0.25", "end"}));
    EXPECT_EQ(warning_count(), c.warnings);
  }
  // The log is not cleared between cases, so this is one drop per case; 40000 samples at 16 kHz
  // are 2500 ms.
  EXPECT_EQ(count_lines("dropped_input_ms=2500 age_ms=0"), 3u);
}

}  // namespace
}  // namespace pipeline::s2s
