/*
 * Runs the OpenAI, Gemini and Doubao round trips against local scripted WebSocket servers and
 * checks both the frames the client sends and the audio and text it returns. A serve function
 * scripts the answers and points the client at the server, through an environment variable for the
 * first two and a session file for Doubao; run() then blocks on the task and turns an exception
 * into text. The serve call has to come before run(), since the client takes its address from what
 * it sets up.
 */
#include "pipeline/s2s/roundtrip.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "error/ov_error.hpp"
#include "net/base64.hpp"
#include "pipeline/resample/resample.hpp"
#include "pipeline/s2s/realtime_runner.hpp"
#include "pipeline/s2s/test_phrase.hpp"
#include "relay/state.hpp"
#include "rt/task.hpp"
#include "service/session.hpp"
#include "support/fake_ws_server.hpp"
#include "support/pipeline/fake_ast_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"

namespace pipeline::s2s {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace ws = test_support::ws;
using test_support::AstEvent;
using test_support::AstScript;
using test_support::FakeAstPeer;
using test_support::FakeWsServer;
using test_support::TlsMode;
using test_support::WsScript;

const std::string kGeminiPath = "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent";
constexpr const char* kToken = "tok-roundtrip";

// Limits short enough for tests that end by silence. Gemini's wait of 200 ms is well below its
// total of 600 ms, so a pause of 300 ms outlasts one wait and still fits into the total.
RoundtripTiming short_timing() {
  RoundtripTiming t;
  t.connect_limit = 2s;
  t.send_limit = 2s;
  t.openai_total = 3s;
  t.openai_wait = 1s;
  t.gemini_total = 600ms;
  t.gemini_wait = 200ms;
  t.doubao_total = 3s;
  t.doubao_wait = 1s;
  t.doubao_chunk_pause = 1ms;
  return t;
}

// The round trip's result, or its error text in `error`.
struct Outcome {
  std::optional<RoundtripResult> result;
  std::string error;
};
// A thrown error leaves `result` empty, so a failed ASSERT_TRUE(out.result) can print the reason;
// after a success `error` stays empty.
Outcome run(rt::Task<RoundtripResult> task) {
  Outcome out;
  try {
    out.result = rt::block_on(std::move(task));
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

// 16-bit PCM pieces of the translated speech and the samples they stand for.
const std::vector<std::int16_t> kPiece1{1000, -2000, 32767};
const std::vector<std::int16_t> kPiece2{-32768, 5};
// Writes each sample low byte first. The cast to unsigned comes before the shift, so a negative
// sample keeps its bit pattern: -2000 is 0xF830 and gives the bytes 30 F8.
std::string pcm_b64(const std::vector<std::int16_t>& v) {
  std::vector<std::uint8_t> bytes;
  for (auto s : v) {
    bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
  }
  return net::base64_encode(bytes);
}
// The expected audio is both pieces in order, divided by 32768: -32768 becomes exactly -1, while
// 32767 stays just below 1. `a` is taken by value because it is extended here.
std::vector<float> as_samples(std::vector<std::int16_t> a, const std::vector<std::int16_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::vector<float> out;
  for (auto s : a) out.push_back(static_cast<float>(s) / 32768.0f);
  return out;
}

struct Roundtrips : ::testing::Test {
  // The TLS variants need the test CA to be trusted before the first connection of the suite.
  static void SetUpTestSuite() { test_support::trust_test_ca(); }
  std::unique_ptr<FakeWsServer> server;
  RoundtripTiming timing = short_timing();

  // Starts a fresh server and makes it the client's base address. A second call in the same test
  // replaces the former server and overwrites the variable, which lets a table loop serve each
  // case anew.
  void serve(TlsMode mode, const char* variable, std::vector<WsScript> scripts) {
    server = std::make_unique<FakeWsServer>(mode);
    server->set_scripts(std::move(scripts));
    // The tests compare the request target exactly, so the base must not end in a slash that would
    // be doubled when the path is joined on.
    std::string base = server->url("");
    while (base.ends_with('/')) base.pop_back();
    ::setenv(variable, base.c_str(), 1);
  }
  // Environment variables belong to the process: left set, they would send later tests to a server
  // that is gone.
  ~Roundtrips() override {
    ::unsetenv("OV_OPENAI_REALTIME_BASE");
    ::unsetenv("OV_GEMINI_LIVE_BASE");
  }
};

// ---- OpenAI

json oa(std::string type, json fields = json::object()) {
  // json keeps object keys sorted, so "type" lands in its alphabetical place in the dump whatever
  // the order of insertion. The literal frames compared below rely on the same sorting.
  fields["type"] = std::move(type);
  return fields;
}

struct OpenAi : Roundtrips, ::testing::WithParamInterface<TlsMode> {
  void serve_openai(std::vector<ws::Step> answers, TlsMode mode = TlsMode::Plain) {
    WsScript s;
    // The answers are held back until the session update, the audio and the close have all
    // arrived, so the client has to send all three without waiting for a reply.
    s.steps = {ws::await_frames(3)};
    s.steps.insert(s.steps.end(), answers.begin(), answers.end());
    serve(mode, "OV_OPENAI_REALTIME_BASE", {s});
  }
};

// A message that is not JSON and a delta that is not base64 are skipped without ending the
// session, and the good ones around them still add up in order.
TEST_P(OpenAi, SendsThePhraseOnceAndCollectsSpeechAndText) {
  serve_openai(
      {ws::send_text(oa("session.output_transcript.delta", {{"delta", " Hello"}}).dump()), ws::send_text("{not json"),
       ws::send_text(oa("session.output_audio.delta", {{"delta", pcm_b64(kPiece1)}}).dump()),
       ws::send_text(oa("session.output_audio.delta", {{"delta", "***"}}).dump()),
       // `audio` stands in when `delta` is not a text.
       ws::send_text(oa("session.output_audio.delta", {{"delta", nullptr}, {"audio", pcm_b64(kPiece2)}}).dump()),
       ws::send_text(oa("session.output_transcript.delta", {{"delta", " world "}}).dump()),
       ws::send_text(oa("session.closed").dump())},
      GetParam());
  const auto out = run(roundtrip_openai("sk-test", timing));
  ASSERT_TRUE(out.result) << out.error;
  EXPECT_EQ(out.result->audio, as_samples(kPiece1, kPiece2));
  // Text deltas are joined as they come, so the outer spaces stay.
  EXPECT_EQ(out.result->text, " Hello world ");

  const auto c = server->connections().at(0);
  EXPECT_EQ(c.target, "/v1/realtime/translations?model=gpt-realtime-translate");
  EXPECT_EQ(c.headers.at("Authorization"), "Bearer sk-test");
  ASSERT_EQ(c.frames.size(), 3u);
  EXPECT_EQ(
      c.frames[0].data,
      R"({"session":{"audio":{"input":{"transcription":{"model":"gpt-realtime-whisper"}},"output":{"language":"en"}}},"type":"session.update"})");
  // The phrase has 16000 samples a second and goes out at 24000, so two samples become about
  // three, all in a single append message.
  const auto phrase24k = resample::resample_mono(test_phrase_samples(), 16000, 24000);
  EXPECT_EQ(c.frames[1].data,
            json({{"audio", pcm16_base64(phrase24k)}, {"type", "session.input_audio_buffer.append"}}).dump());
  EXPECT_EQ(c.frames[2].data, R"({"type":"session.close"})");
}

INSTANTIATE_TEST_SUITE_P(Transports, OpenAi, ::testing::Values(TlsMode::Plain, TlsMode::Localhost));

// TEST_F supplies no parameter: GetParam() would abort here, so serve_openai falls back to Plain.
// In the second case the error message wins over audio that has already arrived.
TEST_F(OpenAi, FailuresNameTheirStep) {
  struct Case {
    const char* name;
    std::vector<ws::Step> answers;
    std::string error;
  };
  const std::vector<Case> cases{
      {"text only",
       {ws::send_text(oa("session.output_transcript.delta", {{"delta", "hi"}}).dump()),
        ws::send_text(oa("session.closed").dump())},
       "no translated audio received"},
      {"server error after audio",
       {ws::send_text(oa("session.output_audio.delta", {{"delta", pcm_b64(kPiece1)}}).dump()),
        ws::send_text(oa("error", {{"error", {{"message", "bad key"}, {"code", 1}}}}).dump())},
       R"(server error: {"error":{"code":1,"message":"bad key"},"type":"error"})"},
      // Silence for the per-message wait ends receiving.
      {"silence", {}, "no translated audio received"},
  };
  // The silent case has to sit out this whole wait, so it is cut from 1 s to 200 ms. The fixture
  // is built anew for each test, so the change does not leak.
  timing.openai_wait = 200ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_openai(c.answers);
    EXPECT_EQ(run(roundtrip_openai("sk-test", timing)).error, c.error);
  }
}

TEST_F(OpenAi, AKeyWithALineBreakNeverConnects) {
  // A server is up and the base points at it, so the zero count below shows that the key was
  // refused before any attempt to connect.
  serve_openai({});
  EXPECT_EQ(run(roundtrip_openai("sk-\ninjected: 1", timing)).error, "bad auth header: failed to parse header value");
  EXPECT_EQ(server->connection_count(), 0u);
}

// ---- Gemini

std::string content(json c) { return json{{"serverContent", std::move(c)}}.dump(); }
// Gives one inlineData part per string, so a single turn can mix good audio with audio that does
// not decode.
json parts(const std::vector<std::string>& data) {
  json out = json::array();
  for (const auto& d : data) out.push_back({{"inlineData", {{"data", d}, {"mimeType", "audio/pcm"}}}});
  return {{"parts", out}};
}

struct Gemini : Roundtrips, ::testing::WithParamInterface<TlsMode> {
  void serve_gemini(std::vector<ws::Step> answers, TlsMode mode = TlsMode::Plain) {
    WsScript s;
    // setupComplete is one of the answers and so comes after the phrase: the client must not wait
    // for it before sending.
    s.steps = {ws::await_frames(3)};
    s.steps.insert(s.steps.end(), answers.begin(), answers.end());
    serve(mode, "OV_GEMINI_LIVE_BASE", {s});
  }
};

// No message ends this session. The 300 ms pause exceeds gemini_wait, yet the second turn still
// counts; reading stops once gemini_total is used up, and what has arrived by then is the result.
// The part "!!" is not base64 and is passed over, while the good part beside it is kept.
TEST_P(Gemini, SendsThePhraseAt16kAndReadsTurnsUntilTheLimit) {
  serve_gemini(
      {ws::send_text(R"({"setupComplete":{}})"),
       ws::send_text(content({{"modelTurn", parts({pcm_b64(kPiece1), "!!"})}})),
       // JSON in a binary frame is read like text.
       ws::send_binary(content({{"outputTranscription", {{"text", "Good"}}}})),
       ws::sleep(300ms),  // longer than one wait: receiving goes on
       ws::send_text(content({{"modelTurn", parts({pcm_b64(kPiece2)})}, {"outputTranscription", {{"text", " day"}}}}))},
      GetParam());
  const auto out = run(roundtrip_gemini("a&b=c#d", timing));
  ASSERT_TRUE(out.result) << out.error;
  EXPECT_EQ(out.result->audio, as_samples(kPiece1, kPiece2));
  EXPECT_EQ(out.result->text, "Good day");

  const auto c = server->connections().at(0);
  // The key arrives whole: it cannot add parameters or cut the address.
  EXPECT_EQ(c.target, kGeminiPath + "?key=a%26b%3Dc%23d");
  ASSERT_EQ(c.frames.size(), 3u);
  EXPECT_EQ(
      c.frames[0].data,
      R"({"setup":{"generationConfig":{"responseModalities":["AUDIO"],"translationConfig":{"targetLanguageCode":"en"}},"inputAudioTranscription":{},"model":"models/gemini-3.5-live-translate-preview","outputAudioTranscription":{}}})");
  // There is no resampling on this path: the phrase already has the rate named in the MIME type.
  EXPECT_EQ(c.frames[1].data,
            json({{"realtimeInput",
                   {{"audio", {{"data", pcm16_base64(test_phrase_samples())}, {"mimeType", "audio/pcm;rate=16000"}}}}}})
                .dump());
  EXPECT_EQ(c.frames[2].data, R"({"realtimeInput":{"audioStreamEnd":true}})");
}

INSTANTIATE_TEST_SUITE_P(Transports, Gemini, ::testing::Values(TlsMode::Plain, TlsMode::Localhost));

// Running into the time limit is a normal end and fails only when no audio came. A close frame is
// an error even with audio in hand, and its code and reason go into the text.
TEST_F(Gemini, ACloseFrameFailsEvenAfterAudio) {
  struct Case {
    const char* name;
    std::vector<ws::Step> answers;
    std::string error;
  };
  const std::vector<Case> cases{
      {"close after audio",
       {ws::send_text(content({{"modelTurn", parts({pcm_b64(kPiece1)})}})), ws::close(4000, "quota")},
       "server rejected: code 4000 reason quota"},
      {"text only",
       {ws::send_text(content({{"outputTranscription", {{"text", "hi"}}}}))},
       "no translated audio received"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_gemini(c.answers);
    EXPECT_EQ(run(roundtrip_gemini("k", timing)).error, c.error);
  }
}

// ---- Doubao

// The managed service is reached over TLS only.
struct Doubao : Roundtrips {
  test_support::TempDir temp{"ov-roundtrip"};
  std::unique_ptr<FakeAstPeer> peer;
  settings::Settings settings;

  // The peer is built with kToken while the session file gets `token`, so a test can store a
  // different one. The service and relay state is global to the process and is reset before each
  // load, so that a case does not start from the session of the one before.
  void serve_ast(std::vector<AstScript> scripts, std::string token = kToken) {
    peer = std::make_unique<FakeAstPeer>(kToken, TlsMode::Localhost);
    peer->set_scripts(std::move(scripts));
    service::testing::reset();
    relay::testing::reset();
    const auto data = temp.path() / "session";
    std::filesystem::create_directories(data);
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before load_session reads it.
    std::ofstream(data / std::string(service::kSessionFileName))
        << json{{"endpoint", peer->endpoint()}, {"token", token}}.dump();
    service::load_session(data, peer->endpoint());
  }
  Doubao() { settings.relay_route = settings::RelayRoute::Global; }
  // The session loaded by a test names a peer that is destroyed right after this, so the global
  // state is reset first.
  ~Doubao() override {
    service::testing::reset();
    relay::testing::reset();
  }
};

std::string f32_audio(const std::vector<float>& samples) { return test_support::ast_audio(samples); }

// Text is gathered from the 654 messages and audio from the 352 messages, each in order of
// arrival. The first text is scripted as an answer to a task request and not to the finish, so the
// client has to keep what comes in before the phrase is through.
TEST_F(Doubao, StartsTheSessionThenPacesThePhrase) {
  AstScript s;
  s.on_start = {test_support::ast_send({.event = 150, .status = 20000000})};
  s.on_task[1] = {test_support::ast_send({.event = 654, .text = "Hello "})};
  // A trailing byte that fills no float is dropped.
  s.on_finish = {test_support::ast_send({.event = 352, .data = f32_audio({0.5f, -0.25f}) + "x"}),
                 test_support::ast_send({.event = 654, .text = "there"}),
                 test_support::ast_send({.event = 352, .data = f32_audio({0.125f}), .status = 0}),
                 test_support::ast_send({.event = 152})};
  serve_ast({s});
  const auto out = run(roundtrip_doubao(settings, timing));
  ASSERT_TRUE(out.result) << out.error;
  EXPECT_EQ(out.result->audio, (std::vector<float>{0.5f, -0.25f, 0.125f}));
  EXPECT_EQ(out.result->text, "Hello there");

  const auto sessions = peer->sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0].violations.empty()) << sessions[0].violations.front();
  const auto& requests = sessions[0].requests;
  // There must be at least a first request, one chunk and a last request; the loop below checks
  // what lies between the two ends.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests.front().event, 100);
  EXPECT_EQ(requests.front().mode, "s2s");
  EXPECT_EQ(requests.front().source_language, "zh");
  EXPECT_EQ(requests.front().target_language, "en");
  EXPECT_EQ(requests.back().event, 102);
  const auto phrase = test_phrase_samples();
  std::size_t sent = 0;
  // Writing i + 1 < size leaves out the last request without subtracting from an unsigned size.
  for (std::size_t i = 1; i + 1 < requests.size(); ++i) {
    EXPECT_EQ(requests[i].event, 200);
    // A full chunk holds 1600 samples, which is 100 ms at 16 kHz, and the last one holds the rest:
    // a phrase of 4000 samples would go out as 1600, 1600 and 800.
    const std::size_t expected = std::min<std::size_t>(1600, phrase.size() - sent);
    ASSERT_EQ(requests[i].samples.size(), expected) << "chunk " << i;
    sent += expected;
  }
  EXPECT_EQ(sent, phrase.size());
}

TEST_F(Doubao, FailuresOfTheSession) {
  struct Case {
    const char* name;
    std::vector<ws::Step> on_start;
    std::vector<ws::Step> on_finish;
    std::string error;
  };
  using test_support::ast_send;
  const std::vector<Case> cases{
      {"status",
       {ast_send({.event = 150})},
       {ast_send({.event = 352, .status = 45000001, .message = "quota"})},
       "server error (45000001): quota"},
      {"failed", {ast_send({.event = 150})}, {ast_send({.event = 153})}, "SessionFailed"},
      {"never started", {}, {}, "no translated audio received"},
      {"text only",
       {ast_send({.event = 150})},
       {ast_send({.event = 654, .text = "hi"}), ast_send({.event = 152})},
       "no translated audio received"},
      {"undecodable", {ws::send_binary("\x0a\xff")}, {}, "decode: "},
      {"close frame", {ast_send({.event = 150})}, {ws::close(4001, "bye")}, "server rejected: code 4001 reason bye"},
  };
  // The case that never starts gets no answer at all, so it lasts until one of these limits runs
  // out.
  timing.doubao_wait = 300ms;
  timing.doubao_total = 600ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AstScript s;
    s.on_start = c.on_start;
    s.on_finish = c.on_finish;
    serve_ast({s});
    const auto error = run(roundtrip_doubao(settings, timing)).error;
    // A prefix is enough, since "decode: " is followed by detail that is not pinned here. A
    // success would leave the error empty, which starts with none of the expected texts.
    EXPECT_TRUE(error.starts_with(c.error)) << error;
  }
}

TEST_F(Doubao, ASessionWithoutATokenNeverConnects) {
  serve_ast({AstScript{}}, "");
  // The missing credential is reported before the network is used: the peer is listening and still
  // counts no connection.
  EXPECT_EQ(run(roundtrip_doubao(settings, timing)).error, service::kNoCredential);
  EXPECT_EQ(peer->connection_count(), 0u);
}

}  // namespace
}  // namespace pipeline::s2s
