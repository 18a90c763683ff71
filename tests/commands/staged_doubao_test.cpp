// The staged engine's Doubao family end to end: providers built from a settings record, one
// push-to-talk segment through recognition, translation and synthesis against local peers (the
// recognition and synthesis WebSocket services over TLS, the chat service over HTTP).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/providers.hpp"
#include "error/ov_error.hpp"
#include "pipeline/orchestrator/segment_processor.hpp"
#include "pipeline/providers/doubao_tts.hpp"
#include "rt/mutex.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_ws_server.hpp"
#include "support/providers/doubao_frames.hpp"
#include "support/task_scope.hpp"
#include "support/test_certs.hpp"

namespace {

namespace orc = pipeline::orchestrator;
namespace provider = pipeline::provider;
namespace ws = test_support::ws;
namespace doubao = test_support::doubao;
using namespace std::chrono_literals;
using platform::webview::Json;
using test_support::eventually;
using test_support::FakeHttpServer;
using test_support::FakeWsServer;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::TlsMode;
using test_support::WsFrame;
using test_support::WsScript;

// Speech of each translation: a constant level the clips are told apart by.
constexpr float kFirstLevel = 0.5f;    // "Bonjour."
// Both levels are exact in 16 bits, 0.5 as 16384 and 0.25 as 8192, and far enough apart for a
// small tolerance.
constexpr float kSecondLevel = 0.25f;  // "Monde."
// An even count, because the peer sends each clip as two halves of 240 samples.
constexpr std::size_t kSpeechSamples = 480;

// Writes signed 16-bit samples, low byte first: 0.5 becomes 16384, or 0x4000, sent as 00 then 40.
// The level must stay below 1.0, since 32768 does not fit.
std::string pcm(float level, std::size_t samples) {
  const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(level * 32768.0f));
  std::string out;
  for (std::size_t i = 0; i < samples; ++i) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
  }
  return out;
}

// Recognition: a partial once the start request came, both sentences with the last reply once the
// last audio frame came. `mid_stream` replaces the rest after the first audio frame.
WsScript recognition(std::vector<ws::Step> mid_stream = {}) {
  WsScript s;
  s.steps = {ws::on_each_frame([mid_stream](const WsFrame& f) -> std::vector<ws::Step> {
    switch (doubao::asr_client_kind(f.data)) {
      case 0x10:
        return {ws::send_binary(
            doubao::asr_reply(R"({"result":{"text":"Hello","utterances":[{"text":"Hello","definite":false}]}})"))};
      case 0x20:
        // Empty by default, so audio before the last frame gets no answer. A test passes steps
        // here to break the connection in mid-stream.
        return mid_stream;
      case 0x22:
        // Both utterances are definite and come in one reply, so the segment gets two finished
        // sentences at once.
        return {ws::send_binary(doubao::asr_reply(
            R"({"result":{"text":"Hello. World.","utterances":[{"text":"Hello.","definite":true,"start_time":0,)"
            R"("end_time":400},{"text":"World.","definite":true,"start_time":400,"end_time":900}]}})",
            true))};
      default:
        return {};
    }
  })};
  return s;
}

// What the synthesis peer does after FinishSession of the sentence "Bonjour."; "Monde." always plays.
enum class FirstSpeech { Plays, Garbage, Stalls };

WsScript synthesis(FirstSpeech first) {
  // Kept behind a pointer because the handler's captures are const, yet the text must last from
  // TaskRequest to FinishSession.
  auto text = std::make_shared<std::string>();  // the session's text; sessions on a connection are serial
  WsScript s;
  s.steps = {ws::on_each_frame([text, first](const WsFrame& f) -> std::vector<ws::Step> {
    const auto c = doubao::parse_tts_client(f.data);
    switch (c.event) {
      case doubao::kStartConnection:
        return {ws::send_binary(doubao::tts_event(doubao::kConnectionStarted, "{}", "cid"))};
      case doubao::kStartSession:
        return {ws::send_binary(doubao::tts_event(doubao::kSessionStarted, "{}"))};
      case doubao::kTaskRequest:
        *text = c.payload;
        return {};
      case doubao::kFinishSession: {
        // A search instead of a comparison, since the payload can hold more than the sentence.
        const bool is_first = text->find("Bonjour") != std::string::npos;
        if (is_first && first == FirstSpeech::Garbage) return {ws::send_binary("not a frame")};
        // The peer goes silent without closing, so the client can only leave through its own time
        // limit.
        if (is_first && first == FirstSpeech::Stalls) return {ws::stall()};
        const float level = is_first ? kFirstLevel : kSecondLevel;
        // The clip is split over two frames, so the full 480 samples come out only if the client
        // joins them.
        return {ws::send_binary(doubao::tts_audio(pcm(level, kSpeechSamples / 2))),
                ws::send_binary(doubao::tts_audio(pcm(level, kSpeechSamples / 2))),
                ws::send_binary(doubao::tts_event(doubao::kSessionFinished, "{}"))};
      }
      default:
        return {};
    }
  })};
  return s;
}

HttpReply chat_reply(const std::string& content) {
  // The extra pair of braces around the choice makes an array with one object in it; without it
  // nlohmann::json would build a plain object.
  const nlohmann::json body{{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}}};
  return HttpReply::json(200, body.dump());
}

// Runs one segment against three local peers and collects what it produces in two places: caption
// events in captions and speech in the playback queue. Scripts, flags and limits have to be set
// before speak(), which builds the providers and starts the work.
struct StagedDoubao : test_support::AppFixture {
  FakeWsServer asr_server{TlsMode::Localhost};
  FakeWsServer tts_server{TlsMode::Localhost};
  FakeHttpServer chat{TlsMode::Plain};
  platform::webview::AppHandle app = build();
  // Guards captions, which the listener fills while the test reads.
  std::mutex mu;
  std::vector<Json> captions;
  // The first half goes to the segment; the test drains the second in place of an audio writer.
  std::pair<orc::PlaybackQueue, rt::Receiver<orc::ClipRx>> queue = orc::PlaybackQueue::create();
  orc::SharedFlag running = std::make_shared<std::atomic<bool>>(true);
  // Read by the chat handler at each request, so a test can still set it after SetUp has installed
  // the handler.
  bool chat_fails_first = false;
  // Copied into the synthesis provider when providers() runs, so a later change has no effect on
  // that provider.
  pipeline::providers::doubao_tts::Limits limits{};
  // Declared last, so it is destroyed first, while the peers, the queue and the app used by its
  // tasks still exist.
  test_support::TaskScope scope;

  static void SetUpTestSuite() { test_support::trust_test_ca(); }

  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    app.listen("caption", [this](const Json& p) {
      std::lock_guard lock(mu);
      captions.push_back(p);
    });
    asr_server.set_script(recognition());
    tts_server.set_script(synthesis(FirstSpeech::Plays));
    chat.set_handler([this](const HttpRequest& r) {
      const auto messages = nlohmann::json::parse(r.body)["messages"];
      // Only the last message is looked at, because earlier ones may carry history in which the
      // other sentence appears.
      const std::string asked = messages.back()["content"];
      if (asked.find("Hello.") != std::string::npos) {
        // The failure depends on the text and not on the request count, as the two sentences may
        // be asked for in either order.
        if (chat_fails_first) return HttpReply::json(500, R"({"error":{"message":"overloaded"}})");
        return chat_reply("Bonjour.");
      }
      return chat_reply("Monde.");
    });
  }
  void TearDown() override {
    ::unsetenv("OV_DOUBAO_SPEECH_BASE");
    ::unsetenv("OV_ARK_API_BASE");
  }

  // Trailing slashes are dropped, so that a path beginning with a slash can follow directly.
  static std::string origin(const FakeWsServer& server) {
    std::string base = server.url("");
    while (base.ends_with('/')) base.pop_back();
    return base;
  }

  // The family as the bridge builds it; each client takes its address from the environment when
  // it is built, so the two speech services can be two peers.
  orc::ProviderSet providers() {
    settings::Settings s;
    s.openspeech_app_id = "app-7";
    s.openspeech_access_token = "speech-token";
    s.ark_api_key = "ark-key";
    ::setenv("OV_DOUBAO_SPEECH_BASE", origin(asr_server).c_str(), 1);
    auto asr = commands::build_asr_provider(s, orc::ProviderFamily::Doubao);
    ::setenv("OV_DOUBAO_SPEECH_BASE", origin(tts_server).c_str(), 1);
    // The built synthesis provider with shortened limits: the same client settings.
    auto tts = std::make_shared<pipeline::providers::doubao_tts::DoubaoTts>(
        std::make_shared<const pipeline::providers::doubao_tts::DoubaoTtsClient>(
            commands::doubao_tts_client(s, std::nullopt)),
        &std::chrono::steady_clock::now, limits);
    ::setenv("OV_ARK_API_BASE", chat.url("/api/v3").c_str(), 1);
    auto llm = commands::build_llm_provider(s, orc::ProviderFamily::Doubao);
    // Nothing may be connected yet; the connections counted later come from the segment itself.
    EXPECT_EQ(asr_server.connection_count() + tts_server.connection_count() + chat.connection_count(), 0u);
    return {std::move(asr), std::move(llm), std::move(tts)};
  }

  // Both parameters are taken by value, so the coroutine owns them and can outlast a speak() that
  // gave up waiting.
  static rt::Task<void> run_segment(orc::SegmentInputs in, std::shared_ptr<std::promise<std::string>> result) {
    std::string text = "ok";
    try {
      co_await orc::process_segment(std::move(in));
    } catch (const OvError& e) {
      text = e.what();
    }
    // Placed after the try block, so that success and a caught error both fulfil the promise.
    result->set_value(text);
  }

  // One segment of two 200 ms chunks; the segment's own outcome ("ok" or its error).
  std::string speak() {
    auto [tx, rx] = rt::unbounded_channel<std::vector<float>>();
    // Shared by the chunk stream and the segment, so both work with the same end of input.
    auto end_of_input = std::make_shared<orc::OnceInstant>();
    orc::SegmentInputs in{.app = app};
    in.providers = providers();
    in.audio = orc::build_chunk_stream(std::move(rx), end_of_input);
    in.end_of_input = end_of_input;
    in.segment_id = "seg";
    in.source_language = "en";
    in.target_language = "fr";
    in.voice = "zh_female_test";
    in.playback = queue.first;
    in.output_rate = 24000;
    // Both histories start empty, so no earlier sentence plays a part in the translation.
    in.source_history = std::make_shared<rt::Mutex<std::deque<std::string>>>();
    in.translation_history = std::make_shared<rt::Mutex<std::deque<provider::HistoryPair>>>();
    in.running = running;
    auto result = std::make_shared<std::promise<std::string>>();
    scope.spawn(run_segment(std::move(in), result));
    // 3200 samples for 200 ms means 16,000 samples a second. The channel is unbounded, so sending
    // does not depend on how fast the segment reads.
    for (int i = 0; i < 2; ++i) (void)tx.try_send(std::vector<float>(3200, 0.1f));
    // Closing the sender ends the audio. Without it the segment would go on waiting for chunks and
    // the recognition peer would not see a last frame.
    tx.close();
    auto f = result->get_future();
    // A segment that never finishes gives "hung" after 10 seconds instead of blocking the test.
    // Rows for translation and speech may still be arriving after this returns, so the tests wait
    // for them separately.
    return f.wait_for(10s) == std::future_status::ready ? f.get() : "hung";
  }

  // Returns copies made under the lock, so callers can walk through them while new captions
  // arrive.
  std::vector<Json> rows(const std::string& phase) {
    std::lock_guard lock(mu);
    std::vector<Json> out;
    for (const auto& c : captions)
      if (c["phase"] == phase) out.push_back(c);
    return out;
  }
  // The "tts" row of the sentence translated as `translated`.
  Json tts_row(const std::string& translated) {
    for (const auto& r : rows("tts"))
      if (r["translatedText"] == translated) return r;
    // Null stands for no such row, which the test checks before it reads any field.
    return nullptr;
  }
  // A sentence is over when it has a "tts" row, failed or not, or an "llm" row with an error,
  // after which no speech follows. With a chat fault that is one of each, 1 + 1 = 2. An "llm" row
  // without an error is not counted, as its "tts" row is still to come.
  bool sentences_done() {
    std::size_t done = rows("tts").size();
    for (const auto& r : rows("llm"))
      if (!r["error"].is_null()) ++done;
    return done == 2;
  }
  // Every clip's samples, in the order the writer would play them.
  std::vector<std::vector<float>> clips() {
    std::vector<std::vector<float>> out;
    // Takes what is there without waiting, so call it once the rows show that the sentences are
    // over.
    while (auto clip = queue.second.try_recv()) {
      std::vector<float> samples;
      while (auto chunk = clip->samples.try_recv()) samples.insert(samples.end(), chunk->begin(), chunk->end());
      // Kept even when it has no samples: a failed sentence leaves an empty clip, and its position
      // tells which sentence that was.
      out.push_back(std::move(samples));
    }
    return out;
  }
};

bool all_near(const std::vector<float>& samples, float level) {
  for (float x : samples)
    if (std::abs(x - level) > 1e-3f) return false;
  // An empty clip is rejected, otherwise missing speech would count as matching any level.
  return !samples.empty();
}

TEST_F(StagedDoubao, SegmentBecomesRowsAndSpeechInSentenceOrder) {
  EXPECT_EQ(speak(), "ok");
  // speak() can return before the speech is finished, so the test waits for both rows.
  ASSERT_TRUE(eventually([&] { return rows("tts").size() == 2; }, 10s));

  // The live row; what it shows depends on how the partial and sentence channels interleave.
  ASSERT_FALSE(rows("partial").empty());
  EXPECT_EQ(rows("partial").front()["id"], "seg");
  std::vector<std::string> sentences;
  for (const auto& r : rows("asr")) sentences.push_back(r["sourceText"]);
  EXPECT_EQ(sentences, (std::vector<std::string>{"Hello.", "World."}));
  EXPECT_EQ(rows("llm").size(), 2u);
  // Rows are looked up by their translation, so the order in which the two sentences finish does
  // not matter.
  for (const auto& [source, translated] : {std::pair{"Hello.", "Bonjour."}, std::pair{"World.", "Monde."}}) {
    const Json r = tts_row(translated);
    ASSERT_FALSE(r.is_null()) << translated;
    EXPECT_EQ(r["sourceText"], source);
    EXPECT_TRUE(r["error"].is_null());
    // The sentence's speech is kept as a recording.
    ASSERT_TRUE(r["translatedAudioPath"].is_string()) << translated;
    EXPECT_GT(std::filesystem::file_size(r["translatedAudioPath"].get<std::string>()), 44u);
  }

  const auto played = clips();
  // Clips must come in sentence order whichever synthesis ends first, and the levels 0.5 and 0.25
  // tell them apart.
  ASSERT_EQ(played.size(), 2u);
  EXPECT_EQ(played[0].size(), kSpeechSamples);
  EXPECT_TRUE(all_near(played[0], kFirstLevel));
  EXPECT_EQ(played[1].size(), kSpeechSamples);
  EXPECT_TRUE(all_near(played[1], kSecondLevel));

  // Credentials went where each service expects them.
  const auto asr = asr_server.connections().at(0);
  EXPECT_EQ(asr.headers.at("x-api-app-key"), "app-7");
  EXPECT_EQ(asr.headers.at("x-api-access-key"), "speech-token");
  EXPECT_EQ(tts_server.connections().at(0).headers.at("x-api-access-key"), "speech-token");
  const auto requests = chat.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer ark-key");
}

// One way to break a single sentence. The defaults describe a run without a fault, so each case
// changes just the part it is about.
struct Fault {
  const char* name;
  bool chat_fails = false;
  FirstSpeech first = FirstSpeech::Plays;
  // Unlike the other faults this one is not tied to a text, so either sentence may be the one that
  // fails.
  bool first_connection_dropped = false;
  std::string error;  // the failed sentence's error, a prefix
};

struct StagedDoubaoFaults : StagedDoubao, ::testing::WithParamInterface<Fault> {};

// One sentence fails; the other still plays in its own slot.
TEST_P(StagedDoubaoFaults, OneSentenceFailsAndTheOtherPlays) {
  const Fault& fault = GetParam();
  chat_fails_first = fault.chat_fails;
  // Shortens the wait for audio, so that the stalled case ends well within the 10 second limits of
  // the test.
  limits.audio = 500ms;
  if (fault.first_connection_dropped) {
    WsScript refused;
    refused.upgrade = WsScript::Upgrade::Drop;
    // The first connection is dropped during the upgrade and the next one is served normally.
    tts_server.set_scripts({refused, synthesis(FirstSpeech::Plays)});
  } else {
    tts_server.set_script(synthesis(fault.first));
  }
  // A failed sentence does not fail the segment; its error appears only in its row.
  EXPECT_EQ(speak(), "ok");
  ASSERT_TRUE(eventually([&] { return sentences_done(); }, 10s));

  // Without a text-keyed fault, whichever sentence reached the service first is the one that failed.
  std::vector<Json> failed, played_rows;
  // A chat failure is reported in an "llm" row and a synthesis failure in a "tts" row, so both are
  // searched. An "llm" row without an error is only a translation and does not count as played.
  for (const auto& phase : {"tts", "llm"})
    for (const auto& r : rows(phase)) {
      if (!r["error"].is_null())
        failed.push_back(r);
      else if (std::string(phase) == "tts")
        played_rows.push_back(r);
    }
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_EQ(played_rows.size(), 1u);
  const std::string error = failed[0]["error"];
  EXPECT_TRUE(error.starts_with(fault.error)) << error;
  const bool first_failed = failed[0]["sourceText"] == "Hello.";
  if (!fault.first_connection_dropped) {
    EXPECT_TRUE(first_failed);
  }

  const auto played = clips();
  ASSERT_EQ(played.size(), 2u);
  // If "World." failed, played[0] holds "Bonjour." at 0.5 and played[1] is empty; if "Hello."
  // failed, played[0] is empty and played[1] is at 0.25.
  EXPECT_TRUE(played[first_failed ? 0 : 1].empty());
  EXPECT_TRUE(all_near(played[first_failed ? 1 : 0], first_failed ? kSecondLevel : kFirstLevel));
}

// The case names become part of the test names, so they must be unique and hold no spaces or
// punctuation. Most errors are given as prefixes, because the rest of the text depends on the
// failure.
INSTANTIATE_TEST_SUITE_P(
    Faults, StagedDoubaoFaults,
    ::testing::Values(Fault{"ChatAnswers500", true, FirstSpeech::Plays, false, "LLM failed: ark "},
                      Fault{"SynthesisNotListening", false, FirstSpeech::Plays, true, "TTS failed: "},
                      Fault{"SynthesisGarbageFrame", false, FirstSpeech::Garbage, false, "TTS failed: "},
                      Fault{"SynthesisStallsAfterFinish", false, FirstSpeech::Stalls, false,
                            "TTS failed: doubao tts: timed out waiting for audio"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StagedDoubao, RecognitionClosingMidStreamEndsTheSegmentWithAnErrorRow) {
  // The close answers the first audio frame that is not the last one, after the partial "Hello"
  // has been sent.
  asr_server.set_script(recognition({ws::close(1011, "internal")}));
  const std::string error = speak();
  // The segment must end by itself with an error, neither succeeding nor running into the time
  // limit.
  EXPECT_NE(error, "ok");
  EXPECT_NE(error, "hung");
  std::vector<Json> error_rows;
  for (const auto& r : rows("asr"))
    if (!r["error"].is_null()) error_rows.push_back(r);
  ASSERT_EQ(error_rows.size(), 1u);
  EXPECT_EQ(error_rows[0]["error"], "ASR failed: " + error);
  // The text has no full stop because it is the partial; the finished sentence "Hello." was never
  // sent.
  EXPECT_EQ(error_rows[0]["sourceText"], "Hello");
  // No sentence became definite, so nothing was passed on to translation and the chat peer saw no
  // request.
  EXPECT_TRUE(rows("llm").empty());
  EXPECT_TRUE(chat.requests().empty());
}

}  // namespace
