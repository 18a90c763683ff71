/*
 * Runs the OpenAI realtime session against a scripted WebSocket server and checks the frames it
 * sends and the captions, clip samples and log lines that come back. The usual order is serve(),
 * which points the client at the server, then start(), then closing the input and waiting for the
 * task before results are read. Deadlines follow the fixture's manual clock, so a test moves time
 * itself. on_close() supplies the server's half of a normal ending.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

#include "net/base64.hpp"
#include "pipeline/s2s/openai_realtime.hpp"
#include "pipeline/s2s/realtime_fixture.hpp"
#include "support/fake_ws_server.hpp"
#include "support/test_certs.hpp"

namespace pipeline::s2s {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::RealtimeFixture;
using testing::speech_b64;
namespace ws = test_support::ws;
using test_support::FakeWsServer;
using test_support::TlsMode;
using test_support::WsFrame;
using test_support::WsScript;

// Compared byte for byte with the first frame, so key order counts: the JSON library writes object
// keys sorted, "session" before "type".
const std::string kSetup =
    R"({"session":{"audio":{"input":{"transcription":{"model":"gpt-realtime-whisper"}},"output":{"language":"de"}}},"type":"session.update"})";

std::string delta(std::string_view type, std::string_view text) { return json{{"type", type}, {"delta", text}}.dump(); }
std::string audio_delta(std::size_t samples, float value) {
  return delta("session.output_audio.delta", speech_b64(samples, value));
}

// Answers "session.close" with `tail` and then "session.closed".
ws::Step on_close(std::vector<ws::Step> tail = {}) {
  // The step outlives this call, so the lambda keeps its own copy of `tail`. It runs for each
  // client frame and returns no steps unless the text is exactly the close request.
  return ws::on_each_frame([tail](const WsFrame& f) {
    std::vector<ws::Step> out;
    if (f.data == R"({"type":"session.close"})") {
      out = tail;
      out.push_back(ws::send_text(R"({"type":"session.closed"})"));
    }
    return out;
  });
}

// Decoded 16-bit samples of every append frame.
std::size_t appended_samples(const test_support::WsConnection& c) {
  // Every frame must be JSON, or parse() throws, and the audio must be valid Base64. Two bytes
  // make a sample: 4800 decoded bytes count as 2400.
  std::size_t n = 0;
  for (const auto& f : c.frames) {
    auto m = json::parse(f.data);
    if (m["type"] == "session.input_audio_buffer.append")
      n += net::base64_decode(m["audio"].get<std::string>())->size() / 2;
  }
  return n;
}

json caption_of(const json& p) { return p.contains("caption") ? p["caption"] : p; }

struct OpenAi : RealtimeFixture {
  std::unique_ptr<FakeWsServer> server;
  std::string key = "sk-test";
  RealtimeTiming t = timing();

  // Call it before start(), because the task finds the server through the environment variable.
  // Calling it again replaces both server and address, which the table of failed connections
  // relies on.
  void serve(TlsMode mode, std::vector<WsScript> scripts) {
    server = std::make_unique<FakeWsServer>(mode);
    server->set_scripts(std::move(scripts));
    std::string base = server->url("");
    while (base.ends_with('/')) base.pop_back();
    ::setenv("OV_OPENAI_REALTIME_BASE", base.c_str(), 1);
  }
  // Moves the receiver and the clip into the task, so another start() in the same test needs a
  // fresh channel and clip first.
  rt::JoinHandle<void> start() {
    return scope.spawn(run_openai_realtime(app, key, "de", "seg-9", std::nullopt, std::move(*rx), std::move(*clip),
                                           running, 3, 24000, orchestrator::Direction::Incoming, t));
  }
  ~OpenAi() override { ::unsetenv("OV_OPENAI_REALTIME_BASE"); }
};

struct OpenAiEndToEnd : OpenAi, ::testing::WithParamInterface<TlsMode> {
  static void SetUpTestSuite() { test_support::trust_test_ca(); }
};

TEST_P(OpenAiEndToEnd, StreamsASegmentIntoCaptionsAndTheClip) {
  WsScript s;
  // The first two frames are the setup and an audio append, so replies begin while input is still
  // open. The rest of the texts and audio waits for the close request, which checks that the
  // session keeps reading after its input ends.
  s.steps = {ws::await_frames(2),
             ws::send_text(R"({"type":"session.created"})"),
             ws::send_text(delta("session.input_transcript.delta", "guten ")),
             ws::send_text(delta("session.output_transcript.delta", "good ")),
             ws::send_text(audio_delta(2400, 0.5f)),
             on_close({ws::send_text(delta("session.input_audio_transcript.delta", "Tag")),
                       ws::send_text(delta("session.output_transcript.delta", "day")),
                       // A number in "delta" falls back to the text in "audio".
                       ws::send_text(json{
                           {"type", "session.output_audio.delta"}, {"delta", 5}, {"audio", speech_b64(1200, -0.25f)}}
                                         .dump())})};
  serve(GetParam(), {s});
  tx->send(std::vector<float>(1600, 0.1f));
  auto task = start();
  ASSERT_TRUE(server->wait_until([](const auto& cs) { return !cs.empty() && cs[0].frames.size() >= 2; }));
  close_input();
  task.wait_blocking();

  const auto c = server->connections().at(0);
  EXPECT_EQ(c.target, "/v1/realtime/translations?model=gpt-realtime-translate");
  EXPECT_EQ(c.headers.at("authorization"), "Bearer sk-test");
  // Setup, at least one append and the close. Flushing the upsampler may add an append, hence only
  // a lower bound.
  ASSERT_GE(c.frames.size(), 3u);
  EXPECT_EQ(c.frames.front().data, kSetup);
  EXPECT_EQ(c.frames.back().data, R"({"type":"session.close"})");
  // The upsampler is flushed before the close: the segment goes out whole, at 24 kHz.
  EXPECT_EQ(appended_samples(c), 2400u);

  // 2400 samples from the first audio event and 1200 from the fallback one. The tolerance covers
  // the 16-bit round trip: 0.5 * 32767 truncates to 16383, and 16383 / 32768 is about 0.49997.
  const auto heard = clip_samples();
  ASSERT_EQ(heard.size(), 3600u);
  EXPECT_NEAR(heard.front(), 0.5f, 1e-4);
  EXPECT_NEAR(heard.back(), -0.25f, 1e-4);
  const auto events = caption_events();
  ASSERT_FALSE(events.empty());
  // The source text arrives under two event types, input_transcript and input_audio_transcript,
  // and both must feed the same row.
  const auto last = caption_of(events.back());
  EXPECT_EQ(last["sourceText"], "guten Tag");
  EXPECT_EQ(last["translatedText"], "good day");
  EXPECT_EQ(last["id"], "seg-9");
  EXPECT_EQ(count_lines("Incoming realtime session seg-9 finished"), 1u);
  EXPECT_EQ(count_lines("reconnecting"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, OpenAiEndToEnd, ::testing::Values(TlsMode::Plain, TlsMode::Localhost));

TEST_F(OpenAi, FirstAppendOfAFullSecondCarriesOneAndAHalfTimesItsSamples) {
  WsScript s;
  s.steps = {on_close()};
  serve(TlsMode::Plain, {s});
  tx->send(std::vector<float>(16000, 0.1f));
  auto task = start();
  ASSERT_TRUE(server->wait_until([](const auto& cs) { return !cs.empty() && cs[0].frames.size() >= 2; }));
  close_input();
  task.wait_blocking();
  const auto c = server->connections().at(0);
  EXPECT_EQ(appended_samples(c), 24000u);
  EXPECT_EQ(json::parse(c.frames[1].data)["audio"].get<std::string>().size() % 4, 0u);
}

// Faults that end the connection: each is retried after 1 s with the reason in the warning.
TEST_F(OpenAi, FailedConnectionsAreRetriedAfterASecondWithTheReason) {
  struct Case {
    std::string name;
    WsScript script;
    std::string key = "sk-test";
    std::string reason;
    bool nothing_listening = false;
    // Seeing the reason twice proves that a retry took place; once would also fit a session that
    // gave up.
    std::size_t times = 2;
  };
  auto upgrade = [](WsScript::Upgrade u, int status = 0) {
    WsScript s;
    s.upgrade = u;
    s.refuse_status = status;
    return s;
  };
  auto after_setup = [](std::vector<ws::Step> steps) {
    WsScript s;
    s.steps = {ws::await_frames(1)};
    s.steps.insert(s.steps.end(), steps.begin(), steps.end());
    return s;
  };
  const std::vector<Case> cases = {
      {"nothing listening", {}, "sk-test", "(connect: IO error: ", true},
      {"upgrade 500", upgrade(WsScript::Upgrade::Refuse, 500), "sk-test",
       "(connect: HTTP error: 500 Internal Server Error)"},
      {"upgrade 401", upgrade(WsScript::Upgrade::Refuse, 401), "sk-test", "(connect: HTTP error: 401 Unauthorized)"},
      {"stalled upgrade", upgrade(WsScript::Upgrade::Stall), "sk-test", "(connect: operation timed out after 200ms)"},
      {"line break in the key", {}, "sk-te\nst", "(bad auth header: failed to parse header value)"},
      {"close frame", after_setup({ws::close(1008, "bye")}), "sk-test", "(server closed mid-stream)"},
      // The client answers a broken frame with its close and waits for the transport to end.
      {"not a frame", after_setup({ws::send_raw("\xff\x7fgarbage"), ws::sleep(20ms), ws::drop()}), "sk-test",
       "(ws recv: "},
      {"error event", after_setup({ws::send_text(R"({"error":{"message":"no"},"type":"error"})")}), "sk-test",
       "(server error event)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log and the flag are shared by the cases. Old lines would satisfy the counts below, and
    // the previous case ended by clearing the flag.
    log.clear();
    running->store(true);
    serve(TlsMode::Plain, {c.script});
    if (c.nothing_listening) {
      const auto port = server->port();
      server.reset();
      ::setenv("OV_OPENAI_REALTIME_BASE", fmt::format("ws://127.0.0.1:{}", port).c_str(), 1);
    }
    auto [s, r] = live_audio::channel([this] { return now(); });
    tx.emplace(std::move(s));
    rx.emplace(std::move(r));
    clip = playback.first.reserve_slot(false);
    key = c.key;
    t.connect_limit = 200ms;
    auto task = start();
    ASSERT_TRUE(test_support::eventually([&] { return count_lines(c.reason) >= c.times; }));
    // The input queue is still open and the failures would go on repeating, so the flag has to end
    // the task.
    running->store(false);
    task.wait_blocking();
    for (const auto& m : log.messages("s2s")) {
      if (m.find(c.reason) != std::string::npos) {
        // The text says 1s although the fixture makes a back-off second last 1 ms, which keeps the
        // retries quick.
        EXPECT_TRUE(m.ends_with(") — reconnecting in 1s")) << m;
      }
    }
    EXPECT_GE(count_lines("reason=reconnect"), c.times);
    // A key with a line break cannot become a header value, so the attempt fails before it reaches
    // the server. `server` is null in the row where nothing listens.
    if (server && c.key != "sk-test") {
      EXPECT_EQ(server->connection_count(), 0u);
    }
  }
}

TEST_F(OpenAi, CloseFrameIsLoggedInItsDebugForm) {
  WsScript s;
  s.steps = {ws::await_frames(1), ws::close(1008, "bye")};
  serve(TlsMode::Plain, {s});
  auto task = start();
  ASSERT_TRUE(wait_line("(server closed mid-stream)"));
  running->store(false);
  task.wait_blocking();
  EXPECT_EQ(count_lines("Incoming realtime close frame: Some(CloseFrame { code: 1008, reason: \"bye\" })"), 1u);
}

// Damaged or unexpected server messages that the session lives through.
TEST_F(OpenAi, BadMessagesAreSkippedAndTheSessionGoesOn) {
  WsScript s;
  // Only one audio message may reach the clip: the binary frame's 100 samples would make the total
  // 580 instead of 480.
  s.steps = {ws::await_frames(1),
             ws::send_text("not json"),
             ws::send_binary(audio_delta(100, 0.5f)),  // binary frames are not read
             ws::send_text(delta("session.output_audio.delta", "@@@@@")),
             ws::send_text(audio_delta(480, 0.5f)),
             ws::send_text(R"({"delta":"x"})"),
             on_close({ws::send_text(R"({"error":{"message":"late"},"type":"error"})")})};
  serve(TlsMode::Plain, {s});
  auto task = start();
  ASSERT_TRUE(wait_line("audio base64 decode failed at openai_realtime.cpp:"));
  ASSERT_TRUE(test_support::eventually([&] { return clip_samples().size() == 480; }));
  close_input();
  task.wait_blocking();
  EXPECT_EQ(count_lines("JSON response decode failed at openai_realtime.cpp:"), 1u);
  // "not json" is 8 bytes long. Its "n" could begin null, so the syntax error falls on the "o" in
  // column 2.
  EXPECT_EQ(count_lines("category=Syntax line=1 column=2 bytes=8"), 1u);
  EXPECT_EQ(count_lines(": bytes=5"), 1u);
  // An error after the end of input ends the session quietly.
  EXPECT_EQ(count_lines("Incoming server error: {\"error\":{\"message\":\"late\"},\"type\":\"error\"}"), 1u);
  EXPECT_EQ(count_lines("reconnecting"), 0u);
  EXPECT_EQ(clip_samples().size(), 480u);
}

TEST_F(OpenAi, SessionClosedBeforeTheEndOfInputEndsTheTask) {
  WsScript s;
  s.steps = {ws::await_frames(1), ws::send_text(R"({"type":"session.closed"})")};
  serve(TlsMode::Plain, {s});
  auto task = start();
  task.wait_blocking();
  // Input is still open and the flag still set, so the server's message alone ended the task,
  // without a reconnection.
  EXPECT_EQ(server->connection_count(), 1u);
  EXPECT_EQ(count_lines("Incoming realtime session seg-9 finished"), 1u);
}

TEST_F(OpenAi, SilentServiceIsLeftAtTheTailDeadline) {
  WsScript s;
  s.steps = {ws::await_frames(1)};
  serve(TlsMode::Plain, {s});
  auto task = start();
  ASSERT_TRUE(server->wait_until([](const auto& cs) { return !cs.empty() && !cs[0].frames.empty(); }));
  close_input();
  // The second frame is the close request. It shows that the session has seen the end of input, so
  // the tail deadline is already running when the clock moves.
  ASSERT_TRUE(server->wait_until([](const auto& cs) { return cs[0].frames.size() >= 2; }));
  advance(7999ms);
  // Real time for several 2 ms ticks, so a deadline that fired too early would show. The limit is
  // 8000 ms: not reached at 7999, reached one millisecond later.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count_lines("tail deadline reached"), 0u);
  advance(1ms);
  task.wait_blocking();
  EXPECT_EQ(count_lines("Incoming session=seg-9 tail deadline reached; translation may be incomplete"), 1u);
}

TEST_F(OpenAi, QuietSpeechKeepsItsFirst9600SamplesInClipAndRow) {
  WsScript s;
  // The text has no words and the audio is 20000 zero samples, of which 9600 pass, 0.4 s at 24
  // kHz.
  s.steps = {ws::await_frames(1), ws::send_text(delta("session.output_transcript.delta", "...")),
             ws::send_text(audio_delta(20000, 0.0f)), on_close()};
  serve(TlsMode::Plain, {s});
  auto task = start();
  ASSERT_TRUE(test_support::eventually([&] { return clip_samples().size() == 9600; }));
  close_input();
  task.wait_blocking();
  // Checked again after the end: the other 10400 samples are not released when the session closes.
  EXPECT_EQ(clip_samples().size(), 9600u);
  const auto last = caption_of(caption_events().back());
  ASSERT_TRUE(last["translatedAudioPath"].is_string());
  // A 16-bit mono WAV: 44 header bytes and two per sample.
  EXPECT_EQ(std::filesystem::file_size(last["translatedAudioPath"].get<std::string>()), 44u + 2 * 9600);
}

// Input keeps flowing and the end is reached while the service floods the connection.
TEST_F(OpenAi, FrameFloodStarvesNeitherInputNorTheEnd) {
  WsScript s;
  std::vector<ws::Step> flood{ws::await_frames(1)};
  for (int i = 0; i < 3000; ++i) flood.push_back(ws::send_text(R"({"type":"session.updated"})"));
  flood.push_back(on_close());
  s.steps = flood;
  serve(TlsMode::Plain, {s});
  auto task = start();
  ASSERT_TRUE(server->wait_until([](const auto& cs) { return !cs.empty() && !cs[0].frames.empty(); }));
  for (int i = 0; i < 10; ++i) tx->send(std::vector<float>(1600, 0.1f));
  close_input();
  task.wait_blocking();
  const auto c = server->connections().at(0);
  // Ten chunks of 1600 make 16000 samples at 16 kHz, so 24000 at 24 kHz means that none was lost.
  EXPECT_EQ(appended_samples(c), 24000u);
  EXPECT_EQ(c.frames.back().data, R"({"type":"session.close"})");
}

}  // namespace
}  // namespace pipeline::s2s
