/*
 * Runs the speech provider against a scripted WebSocket server and checks what it sends, what its
 * stream yields and when it reuses a connection. Event 1 opens a connection and is answered by 50.
 * Each session then sends 100, answered by 150, followed by 200 with the text and 102 to finish,
 * and ends when the server sends 152. Fixture joins server, hand-moved clock and provider, and
 * run() drains one stream into an Outcome. Many tests make a second call, because the connection
 * count afterwards shows whether the first connection was kept.
 */
#include "pipeline/providers/doubao_tts.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/capture_log.hpp"
#include "error/ov_error.hpp"
#include "pipeline/providers/doubao_proto.hpp"
#include "rt/task.hpp"
#include "support/fake_ws_server.hpp"
#include "support/providers/doubao_frames.hpp"
#include "support/test_certs.hpp"

namespace {

using namespace test_support;
using namespace pipeline::providers::doubao_tts;
using pipeline::provider::TtsChunk;
using pipeline::provider::TtsItem;
using pipeline::provider::TtsStream;

using test_support::doubao::be32;
using test_support::doubao::error_frame;
using test_support::doubao::parse_tts_client;
std::string server_event(std::int32_t event, const std::string& payload, std::string id = "sid") {
  return test_support::doubao::tts_event(event, payload, std::move(id));
}
std::string audio_frame(const std::string& pcm) { return test_support::doubao::tts_audio(pcm); }

std::uint32_t event_of(const WsFrame& f) { return parse_tts_client(f.data).event; }

// A well-behaved service; `after_finish` replaces its answer to FinishSession once per entry, in order.
ws::Step send(std::string frame) { return ws::send_binary(std::move(frame)); }

// Builds a script that reacts to the event number of each client frame. Event 200 gets no answer
// of its own, so audio and the session's end come only after 102. The default audio is given an
// explicit length because it starts with a zero byte, which would end a plain C string.
WsScript service(std::vector<std::vector<ws::Step>> after_finish = {},
                 std::vector<ws::Step> normal = {send(audio_frame(std::string("\x00\x40\xff\x7f", 4))),
                                                 send(server_event(152, "{}"))}) {
  // Held through a shared pointer so that copies of the callback, and so several connections, use
  // up the same list. A special answer is therefore given once, and a later session gets the
  // normal one even after a reconnect.
  auto queue = std::make_shared<std::vector<std::vector<ws::Step>>>(std::move(after_finish));
  WsScript s;
  s.steps = {ws::on_each_frame([queue, normal](const WsFrame& f) -> std::vector<ws::Step> {
    switch (event_of(f)) {
      case 1:
        return {send(server_event(50, "{}", "cid"))};
      case 100:
        return {send(server_event(150, "{}"))};
      case 102: {
        if (queue->empty()) return normal;
        auto steps = queue->front();
        queue->erase(queue->begin());
        return steps;
      }
      default:
        return {};
    }
  })};
  return s;
}

// Members are destroyed in reverse order, so the provider reference is released before the server
// it talks to goes away. The clock moves only when a test adds to it, which makes the durations in
// logs and messages come out as 0ms.
struct Fixture {
  FakeWsServer server{TlsMode::Localhost};
  std::shared_ptr<std::atomic<std::int64_t>> now_ms = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
  std::shared_ptr<DoubaoTts> tts;

  explicit Fixture(std::string default_voice = "zh_female_default", std::string app_id = "app-1",
                   std::string endpoint = {}, Limits limits = {}) {
    // An empty endpoint means the fixture's own server. A test passes another one only to provoke
    // a failure.
    auto client = std::make_shared<DoubaoTtsClient>(
        DoubaoTtsClient{app_id, "secret-token", "volc.service_type.10029",
                        endpoint.empty() ? server.url("/api/v3/tts/bidirection") : endpoint, std::move(default_voice)});
    // The clock callback gets its own reference, so it stays valid for as long as the provider
    // keeps it, whatever happens to the fixture.
    auto clock_ms = now_ms;
    tts = std::make_shared<DoubaoTts>(
        client,
        [clock_ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock_ms->load())); },
        limits);
  }
};

// Separates the two ways a call can fail: synthesize may throw before there is a stream, or the
// stream may deliver an error item. At most one of the two is set by run().
struct Outcome {
  std::vector<TtsChunk> chunks;
  std::optional<std::string> error;   // the stream's error item
  std::optional<std::string> thrown;  // synthesize itself failed
};

Outcome run(DoubaoTts& tts, std::string text, std::string voice, float speed = 1.0f) {
  // The lambda captures nothing and takes everything as parameters, because a coroutine copies its
  // parameters into its own frame, whereas captures stay in the lambda object and die with it.
  return rt::block_on([](DoubaoTts* t, std::string text, std::string voice, float speed) -> rt::Task<Outcome> {
    Outcome out;
    std::optional<TtsStream> stream;
    try {
      stream.emplace(co_await t->synthesize(std::move(text), std::move(voice), speed));
    } catch (const OvError& e) {
      out.thrown = e.what();
    }
    if (!stream) co_return out;
    // Reads until the stream reports its end rather than stopping at an error, so chunks that
    // arrived before a failure are kept as well.
    while (auto item = co_await stream->recv()) {
      if (auto* c = std::get_if<TtsChunk>(&*item)) out.chunks.push_back(std::move(*c));
      if (auto* e = std::get_if<OvError>(&*item)) out.error = e->what();
    }
    co_return out;
  }(&tts, std::move(text), std::move(voice), speed));
}

class DoubaoTtsTest : public testing::Test {
 protected:
  // The fixture's server uses TLS with a test certificate, so the test CA has to be trusted before
  // the first connection is made. Once per suite is enough.
  static void SetUpTestSuite() { trust_test_ca(); }
};

// The rate is the distance from normal speed in percent, rounded and then limited to -50..50.
// Halves round away from zero: 1.125 gives 12.5 and so 13, 0.875 gives -13. Speed 3.0 would be 200
// and is cut to 50, and 1.004 rounds to 0.
TEST(DoubaoTtsHelpers, SpeechRateRoundsAndClamps) {
  const std::vector<std::pair<float, std::int32_t>> cases = {{1.0f, 0},   {1.125f, 13}, {0.875f, -13}, {3.0f, 50},
                                                             {0.2f, -50}, {1.5f, 50},   {0.5f, -50},   {1.004f, 0}};
  for (const auto& [speed, rate] : cases) EXPECT_EQ(speech_rate(speed), rate) << speed;
}

// The limit is 300 bytes, not characters, and the ellipsis is added on top only when something was
// cut. Text of exactly 300 bytes stays as it is. Invalid UTF-8 is replaced even in a short text.
TEST(DoubaoTtsHelpers, TruncateCutsOnCharacterBoundary) {
  EXPECT_EQ(truncate(std::string(300, 'a')), std::string(300, 'a'));
  EXPECT_EQ(truncate(std::string(400, 'a')), std::string(300, 'a') + "…");
  // "é" (2 bytes) straddling byte 300 goes whole.
  EXPECT_EQ(truncate(std::string(299, 'a') + "é" + "bb"), std::string(299, 'a') + "…");
  EXPECT_EQ(truncate(std::string("a\xff")), "a\xEF\xBF\xBD");
}

TEST(DoubaoTtsHelpers, EndpointBaseComesFromTheEnvironmentWhenSet) {
  ::setenv("OV_DOUBAO_SPEECH_BASE", "wss://127.0.0.1:9/", 1);
  // The base ends in a slash and the path starts with one, yet the result has just one. This check
  // must not abort the test, or the variable would stay set for the tests that run after it.
  EXPECT_EQ(default_endpoint(), "wss://127.0.0.1:9/api/v3/tts/bidirection");
  ::unsetenv("OV_DOUBAO_SPEECH_BASE");
  EXPECT_EQ(default_endpoint().rfind("wss://", 0), 0u);
}

// Between the two real chunks the server sends an empty audio frame, an unknown event, a text
// message and a two-byte fragment. None of them may produce a chunk or end the session.
TEST_F(DoubaoTtsTest, OneSessionSendsTheExactFramesAndStreamsAudioInOrder) {
  Fixture fx;
  fx.server.set_script(
      service({{send(audio_frame(std::string("\x00\x40\xff\x7f\x01", 5))), send(audio_frame("")),
                send(server_event(999, "{}")), ws::send_text("noise"), send(std::string("\x11\x94", 2)),
                send(audio_frame(std::string("\x01\x80", 2))), send(server_event(152, "{}"))}}));
  diagnostics::testing::CaptureLog log;
  const auto out = run(*fx.tts, "你好 world", "  voice_x ", 1.125f);

  // The streamed message is evaluated only when the check fails, so the optional is dereferenced
  // only when it holds a value. The same pattern recurs below.
  EXPECT_FALSE(out.error) << *out.error;
  ASSERT_EQ(out.chunks.size(), 2u);
  EXPECT_EQ(out.chunks[0].sample_rate, 24000u);
  ASSERT_EQ(out.chunks[0].samples.size(), 2u);  // the odd trailing byte is dropped
  // Samples are little-endian 16-bit values divided by 32767: bytes 00 40 are 0x4000, or 16384. In
  // the second chunk, 01 80 is 0x8001, or -32767, which gives exactly -1.
  EXPECT_FLOAT_EQ(out.chunks[0].samples[0], 16384.0f / 32767.0f);
  EXPECT_FLOAT_EQ(out.chunks[0].samples[1], 32767.0f / 32767.0f);
  ASSERT_EQ(out.chunks[1].samples.size(), 1u);
  EXPECT_FLOAT_EQ(out.chunks[1].samples[0], -32767.0f / 32767.0f);

  // Waits until the server has recorded all four frames, since the snapshot taken next is indexed
  // directly.
  ASSERT_TRUE(fx.server.wait_until([](const auto& c) { return !c.empty() && c[0].frames.size() >= 4; }));
  const auto conn = fx.server.connections().at(0);
  EXPECT_EQ(conn.target, "/api/v3/tts/bidirection");
  EXPECT_EQ(conn.headers.at("x-api-app-key"), "app-1");
  EXPECT_EQ(conn.headers.at("x-api-access-key"), "secret-token");
  EXPECT_EQ(conn.headers.at("x-api-resource-id"), "volc.service_type.10029");
  EXPECT_EQ(conn.headers.at("x-api-connect-id").size(), 36u);

  ASSERT_EQ(conn.frames.size(), 4u);
  for (const auto& f : conn.frames) EXPECT_TRUE(f.binary);
  const auto start_connection = pipeline::providers::doubao_proto::encode_connection_event_frame();
  EXPECT_EQ(conn.frames[0].data, std::string(start_connection.begin(), start_connection.end()));

  const auto start = parse_tts_client(conn.frames[1].data);
  const auto task = parse_tts_client(conn.frames[2].data);
  const auto finish = parse_tts_client(conn.frames[3].data);
  EXPECT_EQ(start.event, 100u);
  EXPECT_EQ(task.event, 200u);
  EXPECT_EQ(finish.event, 102u);
  // The session id is different on each run, so its shape is checked here and the later frames are
  // compared with it. The same id must appear in all three session frames.
  ASSERT_EQ(start.id.size(), 32u);
  EXPECT_EQ(start.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(task.id, start.id);
  EXPECT_EQ(finish.id, start.id);
  EXPECT_EQ(finish.payload, "{}");
  // The uid is built from the first eight characters of the session id, so the expected JSON has
  // to be put together from the id that was received.
  const std::string uid = "orvenna-" + start.id.substr(0, 8);
  // Compared as text, so key order matters, and the keys are in alphabetical order. The value of
  // "additions" is itself JSON inside a string, hence the escaped quotes. The start request
  // carries the speech rate (1.125 becomes 13) and an empty text, while the task request carries
  // the text and no rate. The voice keeps its surrounding spaces.
  EXPECT_EQ(
      start.payload,
      R"({"event":100,"namespace":"BidirectionalTTS","req_params":{"additions":"{\"post_process\":{\"pitch\":0}}",)"
      R"("audio_params":{"format":"pcm","loudness_rate":0,"sample_rate":24000,"speech_rate":13},)"
      R"("speaker":"  voice_x ","text":""},"user":{"uid":")" +
          uid + R"("}})");
  EXPECT_EQ(task.payload, R"({"event":200,"namespace":"BidirectionalTTS","req_params":{"additions":"{}",)"
                          R"("audio_params":{"format":"pcm","sample_rate":24000},"speaker":"  voice_x ",)"
                          R"("text":"你好 world"},"user":{"uid":")" +
                              uid + R"("}})");

  const auto lines = log.messages("doubao_tts");
  ASSERT_EQ(lines.size(), 1u);
  // Characters are counted, not bytes: two Chinese characters, a space and five letters make 8.
  EXPECT_NE(lines[0].find(" done chars=8 lock_wait=0ms ws_ready=0ms(reused=false) session_started=0ms"),
            std::string::npos)
      << lines[0];
  EXPECT_FALSE(log.contains("secret-token"));
  EXPECT_FALSE(log.contains("你好"));
}

// Which thread goes first is left open, so the checks hold for either order. Both calls pass an
// empty voice and must fall back to the default one.
TEST_F(DoubaoTtsTest, ConcurrentCallsRunWholeSessionsInTurnOnOneConnection) {
  Fixture fx;
  fx.server.set_script(service());
  diagnostics::testing::CaptureLog log;
  auto a = std::async(std::launch::async, [&] { return run(*fx.tts, "one", ""); });
  auto b = std::async(std::launch::async, [&] { return run(*fx.tts, "two", ""); });
  const auto ra = a.get();
  const auto rb = b.get();
  EXPECT_FALSE(ra.error);
  EXPECT_FALSE(rb.error);
  EXPECT_EQ(ra.chunks.size(), 1u);
  EXPECT_EQ(rb.chunks.size(), 1u);

  // Seven frames are one connection start plus three for each of the two sessions.
  ASSERT_TRUE(fx.server.wait_until([](const auto& c) { return !c.empty() && c[0].frames.size() >= 7; }));
  ASSERT_EQ(fx.server.connection_count(), 1u);
  std::vector<std::uint32_t> events;
  std::vector<std::string> speakers;
  const auto conns = fx.server.connections();
  for (const auto& f : conns[0].frames) {
    const auto c = parse_tts_client(f.data);
    events.push_back(c.event);
    if (c.event == 100) speakers.push_back(nlohmann::json::parse(c.payload)["req_params"]["speaker"]);
  }
  // Interleaved sessions would show up here as two 100s or two 200s in a row. The single 1 at the
  // front shows that the second session needed no new handshake.
  EXPECT_EQ(events, (std::vector<std::uint32_t>{1, 100, 200, 102, 100, 200, 102}));
  EXPECT_EQ(speakers, (std::vector<std::string>{"zh_female_default", "zh_female_default"}));
  const auto lines = log.messages("doubao_tts");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("(reused=true)"), std::string::npos) << lines[1];
}

// The limit is inclusive: a gap of exactly 30,000 ms still reuses the connection, and 30,001 ms
// replaces it. No real time has to pass, because the test moves the clock itself.
TEST_F(DoubaoTtsTest, IdleConnectionIsReusedUpToThirtySecondsThenClosedAndReplaced) {
  Fixture fx;
  fx.server.set_script(service());
  EXPECT_FALSE(run(*fx.tts, "a", "v").error);
  *fx.now_ms += 30'000;
  EXPECT_FALSE(run(*fx.tts, "b", "v").error);
  EXPECT_EQ(fx.server.connection_count(), 1u);
  *fx.now_ms += 30'001;
  EXPECT_FALSE(run(*fx.tts, "c", "v").error);
  EXPECT_EQ(fx.server.connection_count(), 2u);
  // The expired connection must get a proper close frame and not just be forgotten, so the test
  // waits for its close code.
  ASSERT_TRUE(fx.server.wait_until([](const auto& c) { return c.size() == 2 && c[0].close_code.has_value(); }));
  EXPECT_EQ(fx.server.connections()[1].frames.size(), 4u);  // a fresh StartConnection before the session
}

// Each reply takes the place of the normal answer to event 102. After a session-level ending (153,
// or 152 without audio) the connection can serve the next call. An error frame, event 51, a close,
// a lost socket or a frame with an unsupported version makes the provider discard it. Long server
// texts are cut to 300 bytes in the message.
TEST_F(DoubaoTtsTest, FailuresAfterFinishSessionEndTheStreamAndDecideOnReuse) {
  struct Case {
    std::vector<ws::Step> reply;
    std::string error;  // exact, or a prefix when it ends with "*"
    bool reused;
  };
  const std::vector<Case> cases = {
      {{send(server_event(153, std::string(400, 'x')))},
       "doubao tts: session failed: " + std::string(300, 'x') + "…",
       true},
      {{send(server_event(152, "{}"))},
       "doubao tts: voice 'v' returned no audio (3 chars, server ended session in 0ms). Most likely the voice doesn't "
       "support the text's language — e.g. `en_*` voices can't synthesise Chinese. Check that voice matches the "
       "speaker's 'I speak' language.",
       true},
      {{send(error_frame(45000001, "quota exceeded"))}, "doubao tts error 45000001: quota exceeded", false},
      {{send(server_event(51, "gone", "cid"))}, "doubao tts: connection failed: gone", false},
      {{ws::close(1000, "bye")}, "doubao tts: ws closed before SessionFinished", false},
      {{ws::drop()}, "doubao tts: ws recv: *", false},
      {{send(std::string("\x21\x94\x10\x00", 4))}, "doubao frame: unsupported protocol version 2", false},
  };
  for (const auto& c : cases) {
    Fixture fx;
    fx.server.set_script(service({c.reply}));
    diagnostics::testing::CaptureLog log;
    const auto out = run(*fx.tts, "abc", "v");
    ASSERT_TRUE(out.error) << c.error;
    // A trailing asterisk marks texts whose ending comes from the socket layer, so only the part
    // before it is compared.
    if (c.error.back() == '*') {
      EXPECT_EQ(out.error->rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << *out.error;
    } else {
      EXPECT_EQ(*out.error, c.error);
    }
    EXPECT_TRUE(out.chunks.empty());
    // The special answer is used up by now, so this call succeeds either way, and the connection
    // count below tells whether it had to reconnect.
    const auto next = run(*fx.tts, "abc", "v");
    EXPECT_FALSE(next.error) << c.error << " then " << *next.error;
    EXPECT_EQ(fx.server.connection_count(), c.reused ? 1u : 2u) << c.error;
    // With no audio there is no time to the first byte, so the log shows a dash in place of the
    // number.
    if (c.error.find("no audio") != std::string::npos) {
      EXPECT_TRUE(log.contains("first_byte=-ms"));
    }
  }
}

// Each script plays the server up to a chosen stage and then fails. The error text names that
// stage, so the same fault reads differently during the handshake and while waiting for the
// session to start.
TEST_F(DoubaoTtsTest, FailuresBeforeTheAudioCarryTheirOwnTexts) {
  auto script = [](std::vector<ws::Step> steps) {
    WsScript s;
    s.steps = std::move(steps);
    return s;
  };
  const ws::Step started = send(server_event(50, "{}", "cid"));
  struct Case {
    WsScript script;
    std::string error;  // a prefix when it ends with "*"
  };
  // The upgrade itself is turned down here, before any frame is exchanged. The server still counts
  // the attempt, which is why this case also ends with two connections.
  WsScript refused;
  refused.upgrade = WsScript::Upgrade::Refuse;
  const std::vector<Case> cases = {
      {script({ws::await_frames(1), send(server_event(51, "denied", "cid"))}), "doubao tts: connection failed: denied"},
      {script({ws::await_frames(1), send(error_frame(7, "bad key"))}), "doubao tts error 7 (handshake): bad key"},
      {script({ws::await_frames(1), ws::close()}), "doubao tts: ws closed during handshake"},
      {script({ws::await_frames(1), ws::drop()}), "doubao tts: ws recv (handshake): *"},
      {script({ws::await_frames(1), started, ws::await_frames(2), send(server_event(153, "no such voice"))}),
       "doubao tts: session failed before start: no such voice"},
      {script({ws::await_frames(1), started, ws::await_frames(2), send(error_frame(9, "busy"))}),
       "doubao tts error 9 (awaiting SessionStarted): busy"},
      {script({ws::await_frames(1), started, ws::await_frames(2), ws::close()}),
       "doubao tts: ws closed during SessionStarted"},
      {script({ws::await_frames(1), started, ws::await_frames(2), ws::drop()}),
       "doubao tts: recv during SessionStarted: *"},
      {refused, "doubao tts: ws connect: HTTP error: 401*"},
  };
  for (const auto& c : cases) {
    Fixture fx;
    // The first connection gets the failing script and the second one a working service.
    fx.server.set_scripts({c.script, service()});
    const auto out = run(*fx.tts, "abc", "v");
    ASSERT_TRUE(out.error) << c.error;
    if (c.error.back() == '*') {
      EXPECT_EQ(out.error->rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << *out.error;
    } else {
      EXPECT_EQ(*out.error, c.error);
    }
    // Nothing half-open is kept: the next call connects afresh and succeeds.
    const auto next = run(*fx.tts, "abc", "v");
    EXPECT_FALSE(next.error) << c.error << " then " << *next.error;
    EXPECT_EQ(fx.server.connection_count(), 2u) << c.error;
  }
}

TEST_F(DoubaoTtsTest, BadSettingsFailWithoutConnecting) {
  {
    Fixture fx("  ");
    const auto out = run(*fx.tts, "abc", " \t");
    // A blank voice falls back to the default, which is blank as well, so synthesize throws and no
    // stream exists. The other two settings are reported through the stream's error item.
    EXPECT_EQ(out.thrown, "Doubao TTS voice is empty (set it in Settings)");
  }
  {
    Fixture fx("v", "app\n1");
    // A line break can't be part of an HTTP header value, so the app id is rejected while the
    // request is being built.
    EXPECT_EQ(run(*fx.tts, "abc", "").error, "doubao tts: bad app id: failed to parse header value");
  }
  {
    Fixture fx("v", "app", "wss://exa mple/");
    const auto out = run(*fx.tts, "abc", "");
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->rfind("doubao tts: bad endpoint url: ", 0), 0u) << *out.error;
  }
}

TEST_F(DoubaoTtsTest, DroppingTheStreamOfAStalledSessionFreesTheProvider) {
  Fixture fx;
  WsScript stalls;
  stalls.steps = {ws::await_frames(1), send(server_event(50, "{}", "cid")), ws::await_frames(2), ws::stall()};
  fx.server.set_scripts({stalls, service()});
  rt::block_on([](DoubaoTts* t) -> rt::Task<void> {
    std::string text = "abc";
    std::string voice = "v";
    auto stream = co_await t->synthesize(text, voice, 1.0f);
    // Gives the session real time to get under way before the stream is destroyed. Without this
    // pause the stream would be dropped as soon as it was created.
    co_await rt::sleep(std::chrono::milliseconds(50));
    // `stream` goes here, while the service still owes SessionStarted.
  }(fx.tts.get()));
  // Confirms that the dropped session had really reached the server, so the next call is tested
  // against a session that was cut off midway.
  ASSERT_TRUE(fx.server.wait_until([](const auto& c) { return !c.empty() && !c[0].frames.empty(); }));
  const auto next = run(*fx.tts, "abc", "v");
  EXPECT_FALSE(next.error);
  EXPECT_EQ(next.chunks.size(), 1u);
  // The first connection was left in the middle of a session and can't be reused, so the next call
  // has to open a second one.
  EXPECT_EQ(fx.server.connection_count(), 2u);
}

// Contrast with the previous test: a stream that is dropped before its session begins has sent
// nothing, so the open connection stays usable and must survive.
TEST_F(DoubaoTtsTest, AStreamDroppedWhileWaitingItsTurnLeavesTheCachedConnection) {
  Fixture fx;
  // The first session's audio comes late, so the second stream is dropped while it waits its turn.
  fx.server.set_script(service({{ws::sleep(std::chrono::milliseconds(200)),
                                 send(audio_frame(std::string("\x00\x40", 2))), send(server_event(152, "{}"))}}));
  const auto first = rt::block_on([](DoubaoTts* t) -> rt::Task<Outcome> {
    Outcome out;
    auto stream = co_await t->synthesize("one", "v", 1.0f);
    { auto dropped = co_await t->synthesize("two", "v", 1.0f); }
    while (auto item = co_await stream.recv()) {
      if (auto* c = std::get_if<TtsChunk>(&*item)) out.chunks.push_back(std::move(*c));
      if (auto* e = std::get_if<OvError>(&*item)) out.error = e->what();
    }
    co_return out;
  }(fx.tts.get()));
  EXPECT_FALSE(first.error);
  const auto next = run(*fx.tts, "three", "v");
  EXPECT_FALSE(next.error);
  EXPECT_EQ(next.chunks.size(), 1u);
  EXPECT_EQ(fx.server.connection_count(), 1u);
  // Nothing of the dropped stream reached the service: one session after the first.
  ASSERT_TRUE(fx.server.wait_until([](const auto& c) { return !c.empty() && c[0].frames.size() >= 7; }));
  // The wait above accepts seven or more frames, and this check rules out extras. One connection
  // start and two sessions of three frames make 7, while a session for the dropped text would add
  // to that.
  EXPECT_EQ(fx.server.connections()[0].frames.size(), 7u);
}

// A silent server ends the session after the limit and its connection is dropped, so the next
// sentence connects afresh instead of waiting behind it for ever.
TEST_F(DoubaoTtsTest, SilentServerTimesOutAndTheNextCallReconnects) {
  // All three limits are equal, so each stage gives up after 200 ms. They run on real time: the
  // fixture's clock stands still throughout, and the timeouts must fire all the same.
  const Limits shortened{std::chrono::milliseconds(200), std::chrono::milliseconds(200),
                         std::chrono::milliseconds(200)};
  auto script = [](std::vector<ws::Step> steps) {
    WsScript s;
    s.steps = std::move(steps);
    return s;
  };
  const ws::Step started = send(server_event(50, "{}", "cid"));
  struct Case {
    WsScript script;
    std::string error;
  };
  // One case for each wait: the handshake, the session start and the audio. In the last case a
  // chunk does arrive before the silence, so the limit also applies once audio has begun.
  const std::vector<Case> cases = {
      {script({ws::await_frames(1), ws::stall()}), "doubao tts: timed out waiting for ConnectionStarted"},
      {script({ws::await_frames(1), started, ws::await_frames(2), ws::stall()}),
       "doubao tts: timed out waiting for SessionStarted"},
      {service({{send(audio_frame(std::string("\x00\x40", 2))), ws::stall()}}),
       "doubao tts: timed out waiting for audio"},
  };
  for (const auto& c : cases) {
    Fixture fx("zh_female_default", "app-1", {}, shortened);
    fx.server.set_scripts({c.script, service()});
    const auto out = run(*fx.tts, "abc", "v");
    EXPECT_EQ(out.error, c.error);
    // Without the timeout this call would wait behind the stalled session, since sessions run one
    // at a time.
    const auto next = run(*fx.tts, "abc", "v");
    EXPECT_FALSE(next.error) << c.error << " then " << *next.error;
    EXPECT_EQ(next.chunks.size(), 1u) << c.error;
    EXPECT_EQ(fx.server.connection_count(), 2u) << c.error;
  }
}

}  // namespace
