/*
 * Runs the realtime self-test command against local fake servers and checks the message, the saved
 * recording and the refusals. The fixture steers the engines to the fakes through environment
 * variables and a session file, then loads the fakes with the same short speech, so one set of
 * expectations fits them all. Connection counts show that a refused test reached no server. The
 * self-test shares the lifecycle lock with the bridge commands: it waits for a start under way and
 * is refused once a bridge runs. Environment, session and relay state belong to the process, so
 * the fixture resets them before and after each test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/bridge_fixture.hpp"
#include "net/base64.hpp"
#include "pipeline/orchestrator/audio_cache.hpp"
#include "pipeline/s2s/roundtrip.hpp"
#include "pipeline/s2s/test_phrase.hpp"
#include "relay/state.hpp"
#include "service/session.hpp"
#include "support/fake_ws_server.hpp"
#include "support/pipeline/fake_ast_peer.hpp"
#include "support/test_certs.hpp"

namespace {

using namespace commands_test;
namespace ws = test_support::ws;
using test_support::FakeWsServer;
using test_support::TlsMode;
using test_support::WsScript;

constexpr const char* kRefused = "Stop the bridge before running this test";
constexpr const char* kToken = "tok-engine-test";
// The two keys are distinctive strings, so a search through the log can tell whether either was
// written there.
constexpr const char* kOpenAiKey = "sk-engine-test-key";
constexpr const char* kGeminiKey = "AIza-engine-test-key";

// The translated speech every fake sends back, as 16-bit values.
const std::vector<std::int16_t> kSpeech{1000, -2000, 32767, -32768, 0};

// Encodes the samples as 16-bit values, low byte first. Going through uint16_t gives the
// two's-complement bits before the shift: -2000 is 0xF830 and is sent as 30 F8.
std::string pcm_b64() {
  std::vector<std::uint8_t> bytes;
  for (auto s : kSpeech) {
    bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
  }
  return net::base64_encode(bytes);
}
// The same samples as floats, where -32768 becomes exactly -1.0 and 32767 stays just below 1.0.
std::vector<float> speech() {
  std::vector<float> out;
  for (auto s : kSpeech) out.push_back(static_cast<float>(s) / 32768.0f);
  return out;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Reads an n-byte little-endian number, with n at most 4. The cast to unsigned char keeps bytes of
// 0x80 and above from being sign-extended over the higher bits. For example C0 5D 00 00 gives
// 0x5DC0, which is 24000.
std::uint32_t le(const std::string& b, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

struct EngineTest : BridgeCommands {
  // Runs once before the suite's first fixture, so the test certificates are trusted by the time a
  // TLS connection is made.
  static void SetUpTestSuite() { test_support::trust_test_ca(); }
  FakeWsServer openai{TlsMode::Plain};
  FakeWsServer gemini{TlsMode::Localhost};
  test_support::FakeAstPeer ast{kToken, TlsMode::Localhost};
  pipeline::s2s::RoundtripTiming timing;

  EngineTest() {
    commands::register_engine_test(*table);
    // Short limits keep the failing cases quick. The 300 ms here reappears in the timeout message
    // that the stalled handshake test expects.
    timing.connect_limit = 300ms;
    timing.send_limit = 2s;
    timing.openai_total = 2s;
    timing.gemini_total = 400ms;
    timing.gemini_wait = 100ms;
    timing.doubao_total = 2s;
    timing.doubao_chunk_pause = 1ms;
    // Has to come after the limits are filled in and before a command runs, since the command
    // takes its timing from what the app manages.
    app.manage(timing);
    set_base("OV_OPENAI_REALTIME_BASE", openai);
    set_base("OV_GEMINI_LIVE_BASE", gemini);
    // Clears what an earlier test in this process may have left before this fixture's own session
    // is loaded.
    service::testing::reset();
    relay::testing::reset();
    const auto data = dir / "session";
    std::filesystem::create_directories(data);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before load_session reads it.
    std::ofstream(data / std::string(service::kSessionFileName))
        << nlohmann::json{{"endpoint", ast.endpoint()}, {"token", kToken}}.dump();
    service::load_session(data, ast.endpoint());
  }
  ~EngineTest() override {
    ::unsetenv("OV_OPENAI_REALTIME_BASE");
    ::unsetenv("OV_GEMINI_LIVE_BASE");
    service::testing::reset();
    relay::testing::reset();
  }
  static void set_base(const char* variable, const FakeWsServer& server) {
    // Trailing slashes are stripped so that a path appended to the base doesn't begin with two.
    std::string base = server.url("");
    while (base.ends_with('/')) base.pop_back();
    ::setenv(variable, base.c_str(), 1);
  }

  // Each engine answers with kSpeech and `text` (none sent when empty).
  void answer(const std::string& text) {
    WsScript o;
    // The fake holds its answer until three client frames have arrived, so the reply can't
    // overtake the start of the conversation.
    o.steps = {ws::await_frames(3)};
    if (!text.empty())
      o.steps.push_back(ws::send_text(Json{{"type", "session.output_transcript.delta"}, {"delta", text}}.dump()));
    o.steps.push_back(ws::send_text(Json{{"type", "session.output_audio.delta"}, {"delta", pcm_b64()}}.dump()));
    o.steps.push_back(ws::send_text(R"({"type":"session.closed"})"));
    openai.set_script(o);

    // Audio and transcript travel in one message here, so an empty `text` leaves out a field
    // instead of a whole message.
    Json content{{"modelTurn", {{"parts", Json::array({{{"inlineData", {{"data", pcm_b64()}}}}})}}}};
    if (!text.empty()) content["outputTranscription"] = {{"text", text}};
    WsScript g;
    g.steps = {ws::await_frames(3), ws::send_text(Json{{"serverContent", content}}.dump())};
    gemini.set_script(g);

    test_support::AstScript a;
    // The text event is sent here even when `text` is empty, carrying the empty string. The answer
    // is tied to the client's finish, not to a number of frames.
    a.on_finish = {test_support::ast_send({.event = 654, .text = text}),
                   test_support::ast_send({.event = 352, .data = test_support::ast_audio(speech())}),
                   test_support::ast_send({.event = 152})};
    ast.set_scripts({a});
  }

  // Passes all keys whichever engine is named, so a test differs from another only in the engine
  // and the scripts.
  platform::webview::headless::Reply test(const std::string& engine) {
    return invoke("test_realtime_engine",
                  {{"settings", {{"openaiApiKey", kOpenAiKey}, {"geminiApiKey", kGeminiKey}, {"relayRoute", "global"}}},
                   {"engine", engine}});
  }
  // Summed over the three fakes, so zero also rules out a connection to the wrong engine.
  std::size_t connections() { return openai.connection_count() + gemini.connection_count() + ast.connection_count(); }
  std::filesystem::path wav(const std::string& label) const {
    return dir / "cache" / "engine-test" / ("s2s-test-" + label + ".wav");
  }
};

TEST_F(EngineTest, EachEngineSavesItsAnswerAndReportsTheFigures) {
  const std::vector<std::pair<std::string, std::string>> engines{
      {"realtime-openai", "openai"}, {"realtime-gemini", "gemini"}, {"realtime-doubao", "doubao"}};
  for (const auto& [engine, label] : engines) {
    // The first text has whitespace around it, which the message must trim to "Hello world". The
    // second is empty and must still succeed, shown as a pair of quotes.
    for (const std::string text : {" \n Hello world\t", ""}) {
      SCOPED_TRACE(engine + " text=" + text);
      answer(text);
      const auto r = test(engine);
      ASSERT_TRUE(r.ok) << r.error;
      ASSERT_EQ(r.value.size(), 2u);
      EXPECT_EQ(r.value.begin().key(), "message");
      const std::string message = r.value["message"];
      const std::string quoted = text.empty() ? "\"\"" : "\"Hello world\"";
      // The times vary from run to run, so only their form is matched. \xC2\xB7 is the middle dot
      // in UTF-8, matched as two plain bytes.
      EXPECT_TRUE(std::regex_match(message, std::regex("connected in \\d+ ms \xC2\xB7 first audio \\d+ ms after the "
                                                       "phrase started \xC2\xB7 " +
                                                       quoted)))
          << message;
      EXPECT_EQ(r.value["wavPath"], wav(label).string());

      const std::string bytes = read_file(wav(label));
      // A 44-byte header and two bytes for each of the five samples: 54 bytes.
      ASSERT_EQ(bytes.size(), 44u + 2 * kSpeech.size());
      EXPECT_EQ(le(bytes, 22, 2), 1u);      // mono
      EXPECT_EQ(le(bytes, 24, 4), 24000u);  // rate
      EXPECT_EQ(le(bytes, 34, 2), 16u);     // bits
      const auto samples =
          pipeline::s2s::read_wav_pcm16(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
      // The expected values go through the program's own float-to-16-bit conversion, so the check
      // doesn't assume that this conversion returns the number that was sent.
      std::vector<float> expected;
      for (float x : speech()) expected.push_back(pipeline::orchestrator::pcm16_sample(x) / 32768.0f);
      EXPECT_EQ(samples, expected);
    }
  }
  struct stat st_dir {};
  ASSERT_EQ(::stat((dir / "cache" / "engine-test").c_str(), &st_dir), 0);
  // The folder holds recordings, so group and others get no access. The mask leaves only the
  // permission bits of st_mode.
  EXPECT_EQ(st_dir.st_mode & 0777, 0700u);
  // Covers the log of all six runs above, not just the last.
  for (const auto& m : log.messages()) {
    EXPECT_EQ(m.find(kOpenAiKey), std::string::npos) << m;
    EXPECT_EQ(m.find(kGeminiKey), std::string::npos) << m;
  }
}

TEST_F(EngineTest, AFailedTestLeavesTheEarlierRecording) {
  // No test has run yet to create the folder, so it is made by hand.
  std::filesystem::create_directories(wav("openai").parent_path());
  std::ofstream(wav("openai")) << "earlier";
  WsScript o;
  // A transcript arrives but no audio before the session closes. Text alone does not count as
  // success.
  o.steps = {ws::await_frames(3), ws::send_text(R"({"type":"session.output_transcript.delta","delta":"hi"})"),
             ws::send_text(R"({"type":"session.closed"})")};
  openai.set_script(o);
  EXPECT_EQ(test("realtime-openai").error, "no translated audio received");
  // A failed run must not truncate or replace the file, so the old content is still there in full.
  EXPECT_EQ(read_file(wav("openai")), "earlier");
}

TEST_F(EngineTest, ARunningBridgeIsRefusedBeforeAnythingConnects) {
  // The fakes are ready to answer, so a missing refusal would show up as a successful test and a
  // connection.
  answer("hi");
  start(prepare());
  for (const char* engine : {"realtime-openai", "realtime-gemini", "realtime-doubao"}) {
    EXPECT_EQ(test(engine).error, kRefused);
  }
  EXPECT_EQ(connections(), 0u);
}

TEST_F(EngineTest, ATestWaitsForAStartUnderWayThenRefuses) {
  answer("hi");
  const auto g = prepare();
  starter->then(Outcome::Block);
  // Each reply is written by one thread and read here only after that thread is joined, so no lock
  // is needed.
  platform::webview::headless::Reply started, tested;
  std::thread starting([&] {
    started = backend->invoke("main", "bridge_start", {{"settings", Json::object()}, {"generation", g}});
  });
  // The start must hold the lifecycle before the self-test is launched, or the test could get in
  // first and find no bridge. The waiting count below then proves that the test is queued before
  // the start is released.
  ASSERT_TRUE(eventually([&] { return starter->blocked.load(); }));
  std::thread testing([&] { tested = test("realtime-openai"); });
  ASSERT_TRUE(eventually([&] { return st->lifecycle.waiting() == 1; }));
  starter->release.notify_one();
  starting.join();
  testing.join();
  ASSERT_TRUE(started.ok) << started.error;
  // The running check comes after the wait for the lock. Made before it, the test would have seen
  // no bridge yet and gone on to connect.
  EXPECT_EQ(tested.error, kRefused);
  EXPECT_EQ(connections(), 0u);
}

TEST_F(EngineTest, AHandshakeThatNeverAnswersIsBoundedAndFreesTheLifecycle) {
  WsScript stall;
  // The server accepts the connection but leaves the WebSocket upgrade unanswered, so only the
  // connect limit can end the attempt.
  stall.upgrade = WsScript::Upgrade::Stall;
  openai.set_script(stall);
  EXPECT_EQ(test("realtime-openai").error, "connect: operation timed out after 300ms");
  // The attempt did reach the server: the time ran out in the handshake, not before it.
  EXPECT_EQ(openai.connection_count(), 1u);
  EXPECT_FALSE(st->lifecycle.is_locked());
  // The lock is free again after the timeout, and a new connection attempt can begin.
  EXPECT_EQ(ok("bridge_prepare")["phase"], "waiting");
}

TEST_F(EngineTest, StagedEnginesHaveNoSelfTest) {
  for (const char* engine : {"staged", "staged-doubao", "staged-openai"}) {
    // These engine names are known, so they pass decoding and are refused by the command itself.
    // The unknown name below fails earlier, with an argument error.
    EXPECT_EQ(test(engine).error, "This engine has no realtime self-test") << engine;
  }
  EXPECT_EQ(connections(), 0u);
  EXPECT_TRUE(test("realtime-claude").error.starts_with("invalid args")) << test("realtime-claude").error;
}

}  // namespace
