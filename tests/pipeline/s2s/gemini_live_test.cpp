/*
 * Runs the Gemini live translation session against a scripted WebSocket server and checks both
 * ends: the frames the server received, and the captions, clip samples and log lines the client
 * produced. A test scripts the server and publishes its address through an environment variable,
 * then starts the session task, feeds or closes its input and waits for it to end. The fixture's
 * clock is moved by hand where a deadline matters. The last two tests need no server and check
 * address building, log redaction and the summary figures directly.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "diagnostics/log.hpp"
#include "pipeline/s2s/gemini_live.hpp"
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

const std::string kPath = "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent";
// Compared byte for byte with the first frame. The keys stand in alphabetical order because
// nlohmann::json sorts object keys when it writes them.
const std::string kSetup =
    R"({"setup":{"generationConfig":{"responseModalities":["AUDIO"],"translationConfig":{"echoTargetLanguage":true,"targetLanguageCode":"fr"}},"inputAudioTranscription":{},"model":"models/gemini-3.5-live-translate-preview","outputAudioTranscription":{}}})";
// Serves both as the expected last frame and as the signal on which the scripted server closes.
const std::string kEnd = R"({"realtimeInput":{"audioStreamEnd":true}})";
// A key that would add parameters to the address or cut it if it went in unescaped.
const std::string kKey = "AIza&x=1 #frag";

std::string content(json c) { return json{{"serverContent", std::move(c)}}.dump(); }
// The data is passed on as given, so a test can also put invalid base64 here.
json part(std::string data) { return json{{"inlineData", {{"data", std::move(data)}, {"mimeType", "audio/pcm"}}}}; }

// Keeps the connection open until the client announces the end of its audio, then closes it. Other
// frames get no reaction, so the test decides when the session ends by closing the input.
ws::Step close_on_end() {
  return ws::on_each_frame([](const WsFrame& f) {
    std::vector<ws::Step> out;
    if (f.data == kEnd) out.push_back(ws::close());
    return out;
  });
}

struct Gemini : RealtimeFixture {
  std::unique_ptr<FakeWsServer> server;
  RealtimeTiming t = timing();

  // Must run before start(), so that the address is in place when the session connects. Trailing
  // slashes are removed because kPath begins with one and the joined address would otherwise
  // contain two.
  void serve(TlsMode mode, std::vector<WsScript> scripts) {
    server = std::make_unique<FakeWsServer>(mode);
    server->set_scripts(std::move(scripts));
    std::string base = server->url("");
    while (base.ends_with('/')) base.pop_back();
    ::setenv("OV_GEMINI_LIVE_BASE", base.c_str(), 1);
  }
  // Moves the receiver and the clip out of the fixture, so it can be called only once per test.
  rt::JoinHandle<void> start() {
    return scope.spawn(run_gemini_realtime(app, kKey, "fr", "seg-4", std::nullopt, std::move(*rx), std::move(*clip),
                                           running, 5, 24000, orchestrator::Direction::Outgoing, t));
  }
  ~Gemini() override {
    ::unsetenv("OV_GEMINI_LIVE_BASE");
    // Checked after every test on this fixture. "AIza" is the part of the key that escaping leaves
    // unchanged, so the search finds the raw and the escaped form alike.
    for (const auto& m : log.messages()) EXPECT_EQ(m.find("AIza"), std::string::npos) << m;
  }
};

struct GeminiEndToEnd : Gemini, ::testing::WithParamInterface<TlsMode> {
  static void SetUpTestSuite() { test_support::trust_test_ca(); }
};

TEST_P(GeminiEndToEnd, StreamsASegmentIntoCaptionsTheClipAndTheSummary) {
  WsScript s;
  // The server answers only after it holds two frames, the setup and the audio, which shows that
  // the client does not wait for setupComplete before sending audio.
  s.steps = {ws::await_frames(2), ws::send_text(R"({"setupComplete":{}})"),
             ws::send_text(
                 content({{"inputTranscription", {{"text", "bonjour"}}},
                          {"outputTranscription", {{"text", "hello"}}},
                          {"modelTurn", {{"parts", {part(speech_b64(480, 0.5f)), part(speech_b64(240, -0.25f))}}}}})),
             ws::send_text(R"({"sessionResumptionUpdate":{"newHandle":"h"}})"),
             // JSON in a binary frame is read like text.
             ws::send_binary(content({{"outputTranscription", {{"text", " world"}}}})), close_on_end()};
  serve(GetParam(), {s});
  tx->send(std::vector<float>(1600, 0.1f));
  auto task = start();
  // The two audio parts hold 480 and 240 samples. Both waits come before the input is closed,
  // since closing it makes the server end the connection.
  ASSERT_TRUE(test_support::eventually([&] { return clip_samples().size() == 720; }));
  ASSERT_TRUE(test_support::eventually([&] { return caption_events().size() >= 3; }));
  close_input();
  task.wait_blocking();

  const auto c = server->connections().at(0);
  // In the query, & becomes %26, = becomes %3D, the space %20 and # becomes %23.
  EXPECT_EQ(c.target, kPath + "?key=AIza%26x%3D1%20%23frag");
  ASSERT_EQ(c.frames.size(), 3u);
  EXPECT_EQ(c.frames[0].data, kSetup);
  // 16 kHz audio, not resampled.
  EXPECT_EQ(
      c.frames[1].data,
      json({{"realtimeInput", {{"audio", {{"data", speech_b64(1600, 0.1f)}, {"mimeType", "audio/pcm;rate=16000"}}}}}})
          .dump());
  EXPECT_EQ(c.frames[2].data, kEnd);

  const auto heard = clip_samples();
  ASSERT_EQ(heard.size(), 720u);
  // Index 479 is the last sample of the first part and 480 the first of the second, so the parts
  // must join in order with no gap.
  EXPECT_NEAR(heard[479], 0.5f, 1e-4);
  EXPECT_NEAR(heard[480], -0.25f, 1e-4);
  const auto events = caption_events();
  // The caption may be nested under "caption" or be the event itself; both shapes are accepted.
  const json last = events.back().contains("caption") ? events.back()["caption"] : events.back();
  EXPECT_EQ(last["sourceText"], "bonjour");
  // Transcript pieces are appended: "hello" and then " world".
  EXPECT_EQ(last["translatedText"], "hello world");
  // setupComplete counts among the 4 frames but not as "other"; the one other is
  // sessionResumptionUpdate. 1600 samples at 16 kHz last 0.1 s, and a constant level of 0.1 is
  // 20·log10(0.1) = -20 dBFS.
  EXPECT_EQ(count_lines("Outgoing gemini session summary: sent 0.1s audio (-20.0 dBFS), received 4 frames: 1 input / 2 "
                        "output transcript deltas, 2 audio chunks, 1 other"),
            1u);
  EXPECT_EQ(count_lines("gemini frame:"), 0u);
  EXPECT_EQ(count_lines("Outgoing gemini session seg-4 finished"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Transports, GeminiEndToEnd, ::testing::Values(TlsMode::Plain, TlsMode::Localhost));

TEST_F(Gemini, DamagedAndUnknownMessagesAreSkippedOrCounted) {
  WsScript s;
  s.steps = {
      ws::await_frames(1), ws::send_text("{\"oops\""),
      ws::send_text(content(
          {{"modelTurn", {{"parts", {part("%%%%"), part(speech_b64(240, 0.5f)), json{{"text", "no audio"}}}}}}})),
      ws::send_text(json{{"usageMetadata", {{"note", std::string(500, 'a')}}}}.dump()), close_on_end()};
  serve(TlsMode::Plain, {s});
  auto task = start();
  // The unknown message is the last one sent before the server waits for the end, so its log line
  // shows that the damaged ones before it have been dealt with.
  ASSERT_TRUE(wait_line("gemini frame:"));
  close_input();
  task.wait_blocking();
  // The JSON text stops inside an object, hence the end-of-input category.
  EXPECT_EQ(count_lines("JSON response decode failed at gemini_live.cpp:"), 1u);
  EXPECT_EQ(count_lines("category=Eof"), 1u);
  EXPECT_EQ(count_lines("audio base64 decode failed at gemini_live.cpp:"), 1u);
  // The part after the damaged one still plays.
  EXPECT_EQ(clip_samples().size(), 240u);
  std::string frame_line;
  // The prefix is 23 characters long; what follows is the logged message, cut to 400 characters
  // although the original has more than 500.
  for (const auto& m : log.messages("s2s"))
    if (m.starts_with("Outgoing gemini frame: ")) frame_line = m.substr(23);
  EXPECT_EQ(frame_line.size(), 400u);
  EXPECT_TRUE(frame_line.starts_with("{\"usageMetadata\""));
  // The undecodable message is not counted as a frame, nor the damaged part as an audio chunk.
  EXPECT_EQ(count_lines("received 2 frames: 0 input / 0 output transcript deltas, 1 audio chunks, 1 other"), 1u);
}

TEST_F(Gemini, ConnectionIsCutFourSecondsAfterTheEndOfInput) {
  WsScript s;
  // After the setup and the end message the server does nothing more, so only the client's own
  // deadline can finish the session.
  s.steps = {ws::await_frames(2)};
  serve(TlsMode::Plain, {s});
  auto task = start();
  close_input();
  ASSERT_TRUE(server->wait_until([](const auto& cs) { return !cs.empty() && cs[0].frames.size() >= 2; }));
  advance(3999ms);
  // A real pause, since the clock is set by hand: it gives a session that ends too early time to
  // write its summary. The next millisecond completes the four seconds.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count_lines("gemini session summary"), 0u);
  advance(1ms);
  task.wait_blocking();
  // Nothing was sent: the level floor.
  EXPECT_EQ(count_lines("Outgoing gemini session summary: sent 0.0s audio (-100.0 dBFS), received 0 frames"), 1u);
  EXPECT_EQ(count_lines("tail deadline"), 0u);
  EXPECT_EQ(count_lines("reconnecting"), 0u);
}

TEST_F(Gemini, PolicyCloseMidStreamReconnectsAndFailedConnectsWriteNoSummary) {
  WsScript bad;
  // The first connection is accepted and closed with 1008, the policy violation code, once the
  // setup arrives; the second is refused during the upgrade.
  bad.steps = {ws::await_frames(1), ws::close(1008, "API key not valid")};
  WsScript refused;
  refused.upgrade = WsScript::Upgrade::Refuse;
  refused.refuse_status = 403;
  serve(TlsMode::Plain, {bad, refused});
  auto task = start();
  ASSERT_TRUE(wait_line("(connect: HTTP error: 403 Forbidden) — reconnecting in 1s"));
  // The input is still open, so clearing this flag is what stops further attempts.
  running->store(false);
  task.wait_blocking();
  EXPECT_EQ(count_lines("Outgoing gemini close frame: Some(CloseFrame { code: 1008, reason: \"API key not valid\" })"),
            1u);
  EXPECT_EQ(count_lines("Outgoing gemini session error (server closed mid-stream) — reconnecting in 1s"), 1u);
  // Only the connection that reached its loop wrote a summary.
  EXPECT_EQ(count_lines("gemini session summary"), 1u);
}

TEST(GeminiUrl, KeyIsEscapedAndNeverLogged) {
  diagnostics::testing::CaptureLog log;
  const std::string key = "k3y&a=b #c";
  EXPECT_EQ(gemini_live_url("wss://host", key), "wss://host" + kPath + "?key=k3y%26a%3Db%20%23c");
  // The key is passed both raw and escaped, and neither form may reach the log.
  diagnostics::warn("s2s", "failed for {} at {}", key, "wss://host?key=k3y%26a%3Db%20%23c");
  for (const auto& m : log.messages()) {
    EXPECT_EQ(m.find("k3y"), std::string::npos) << m;
  }
}

TEST(GeminiStats, SummaryFiguresAndOtherMessages) {
  diagnostics::testing::CaptureLog log;
  GeminiSessionStats stats;
  stats.input_samples = 48000;
  // The energy is a sum of squares: a mean of 0.01 gives 10·log10(0.01) = -20 dBFS, and 48000
  // samples at 16 kHz last 3.0 s.
  stats.input_energy = 48000 * 0.01;
  EXPECT_EQ(stats.summary_line(),
            "Outgoing gemini session summary: sent 3.0s audio (-20.0 dBFS), received 0 frames: 0 input / 0 output "
            "transcript deltas, 0 audio chunks, 0 other");
  // Counted like the other two but not logged, as the expected log lines below show.
  stats.note_other(json{{"sessionResumptionUpdate", json::object()}});
  stats.note_other(json{{"goAway", {{"timeLeft", "5s"}}}});
  // Valid JSON that is not an object has no keys to look up, yet it must still be counted and
  // logged.
  stats.note_other(json::array({1, 2}));
  EXPECT_EQ(stats.other, 3u);
  EXPECT_EQ(log.messages("s2s"), (std::vector<std::string>{R"(Outgoing gemini frame: {"goAway":{"timeLeft":"5s"}})",
                                                           "Outgoing gemini frame: [1,2]"}));
}

}  // namespace
}  // namespace pipeline::s2s
