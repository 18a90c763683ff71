/*
 * One recognised sentence is taken through translation and speech, and checked by its caption
 * rows, clip samples, WAV file and log line. input() builds a request with fake providers, a fresh
 * playback slot and a manual clock. Tests that need only the outcome block in run(), while those
 * that must act during synthesis spawn the coroutine and feed a held stream step by step. A
 * request takes one slot, so its clip has to be received before the next request's clip can be
 * read. A successful sentence sends three rows, in the order asr, llm, tts.
 */
#include "pipeline/orchestrator/one_definite.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/capture_log.hpp"
#include "error/ov_error.hpp"
#include "rt/mutex.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/providers/fake_providers.hpp"
#include "support/task_scope.hpp"

namespace {

namespace orc = pipeline::orchestrator;
namespace provider = pipeline::provider;
using platform::webview::Json;
using test_support::eventually;
using namespace std::chrono_literals;

struct Wav {
  std::uint32_t rate = 0;
  std::size_t samples = 0;
};

// Reads the two fields from fixed places, so it fits only a plain 44-byte header with no extra
// chunks: the rate at byte 24 and the data size at byte 40. The copies assume a little-endian
// host. A data size of 6400 bytes means 3200 samples of 16 bits.
Wav read_wav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Wav wav;
  // A missing file also ends here, as it reads as no bytes, and the zeros in the result then fail
  // the caller's checks.
  if (bytes.size() < 44) return wav;
  std::uint32_t data = 0;
  std::memcpy(&wav.rate, bytes.data() + 24, 4);
  std::memcpy(&data, bytes.data() + 40, 4);
  wav.samples = data / 2;
  return wav;
}

struct OneDefiniteTest : test_support::AppFixture {
  platform::webview::AppHandle app = build();
  std::mutex mu;
  std::vector<Json> captions;
  std::pair<orc::PlaybackQueue, rt::Receiver<orc::ClipRx>> queue = orc::PlaybackQueue::create();
  orc::TranslationHistory history = std::make_shared<rt::Mutex<std::deque<provider::HistoryPair>>>();
  // Shared with the request, so a test can stop the bridge while the sentence is under way.
  orc::SharedFlag running = std::make_shared<std::atomic<bool>>(true);
  // Time moves only through advance(), which makes the measured durations exact. Atomic because
  // the coroutine reads it while the test changes it.
  std::atomic<std::int64_t> clock_ms{1000};
  // Declared last and so destroyed first, before the queue, clock and captions that spawned
  // sentences use.
  test_support::TaskScope scope;

  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    app.listen("caption", [this](const Json& p) {
      std::lock_guard lock(mu);
      captions.push_back(p);
    });
  }
  void advance(std::int64_t ms) { clock_ms += ms; }
  std::vector<Json> rows() {
    std::lock_guard lock(mu);
    return captions;
  }
  // Every call reserves a slot, even for a request that will produce no audio.
  orc::OneDefinite input(provider::SharedLlm llm, provider::SharedTts tts) {
    orc::OneDefinite in{.app = app};
    in.row_id = "row-1";
    in.text = "hello there";
    in.segment_id = "seg-1";
    in.source_language = "en";
    in.target_language = "fr";
    in.voice = "v";
    in.source_audio_path = "/tmp/seg-1-source.wav";
    in.start_ms = 100;
    in.end_ms = 900;
    in.at_ms = 1234;
    // Equal to the starting value of clock_ms, so the session time is the clock minus 1000.
    in.segment_started = std::chrono::steady_clock::time_point(1000ms);
    in.llm = std::move(llm);
    in.tts = std::move(tts);
    in.history = history;
    in.running = running;
    in.clip = queue.first.reserve_slot(false);
    in.output_rate = 48000;
    // Holds a pointer to the fixture, so the request must not outlive it.
    in.now = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock_ms.load())); };
    return in;
  }
  // Turns the outcome into text that a table can compare: "ok", or the message of the OvError
  // thrown. Other exceptions pass through and fail the test.
  std::string run(orc::OneDefinite in) {
    try {
      rt::block_on(orc::pipeline_one_definite(std::move(in)));
    } catch (const OvError& e) {
      return e.what();
    }
    return "ok";
  }
  // The samples of the reserved clip, once it was closed.
  std::vector<float> clip_samples() {
    // Neither this nor the drain below waits, so call it once the sentence has finished. A clip
    // still open fails the check.
    auto clip = queue.second.try_recv();
    EXPECT_TRUE(clip.has_value());
    std::vector<float> samples;
    if (!clip) return samples;
    while (auto chunk = clip->samples.try_recv()) samples.insert(samples.end(), chunk->begin(), chunk->end());
    EXPECT_TRUE(clip->samples.is_closed());
    return samples;
  }
};

// Gives a braced list its vector type, which a lambda without a declared return type could not
// deduce.
std::vector<provider::TtsItem> items(std::vector<provider::TtsItem> list) { return list; }

// Each outcome of one sentence as the rows the page sees; the clip is closed on every way out.
TEST_F(OneDefiniteTest, EventSequenceOfEachOutcome) {
  struct Case {
    const char* name;
    // Left empty, the reply is "[fr] " plus the text. An empty speech likewise falls back to the
    // default of the fake.
    std::function<std::string(OneDefiniteTest&)> reply;  // may fail or stop the bridge
    std::function<std::vector<provider::TtsItem>()> speech;
    bool running = true;
    std::vector<std::string> phases;
    std::string error;  // of the last row
    std::string result;
    bool audio_sent = false;
  };
  const auto chunk = [](std::size_t n) { return provider::TtsChunk{std::vector<float>(n, 0.25f), 24000}; };
  const std::string no_audio = "voice 'v' produced no audio \u2014 pick a voice that supports fr";
  const Case cases[] = {
      {"success", {}, [&] { return items({chunk(240)}); }, true, {"asr", "llm", "tts"}, "", "ok", true},
      {"translation failed",
       [](auto&) -> std::string { throw OvError::other("ark 500: boom"); },
       {},
       true,
       {"asr", "llm"},
       "LLM failed: ark 500: boom",
       "ark 500: boom"},
      {"empty translation", [](auto&) { return std::string(" \n"); }, {}, true, {"asr"}, "", "ok"},
      {"stopped after translation",
       [](OneDefiniteTest& t) {
         // The flag drops while the translation is still being made. Its text is then discarded:
         // no llm row and no speech follow, yet the result is "ok", as a stop is not an error.
         t.running->store(false);
         return std::string("salut");
       },
       {},
       true,
       {"asr"},
       "",
       "ok"},
      {"stream error item keeps the audio sent",
       {},
       [&] {
         // The samples come before the error, so they are already in the clip when the sentence
         // fails. The row reports the error, and the audio is not taken back.
         return items({chunk(1024), OvError::other("doubao tts: ws closed unexpectedly")});
       },
       true,
       {"asr", "llm", "tts"},
       "TTS failed: doubao tts: ws closed unexpectedly",
       "doubao tts: ws closed unexpectedly",
       true},
      {"only empty chunks",
       {},
       [&] {
         // Chunks without samples count as no audio at all. The row and the thrown error share the
         // advice about the voice but begin differently.
         return items({chunk(0), chunk(0)});
       },
       true,
       {"asr", "llm", "tts"},
       "TTS failed: " + no_audio,
       "TTS yielded no samples: " + no_audio},
      {"stopped before the start", {}, {}, false, {}, "", "ok"},
  };
  // The speech and reply of the case now running (the fakes outlive the loop's iterations).
  const Case* current = nullptr;
  auto llm = std::make_shared<test_support::FakeLlm>([&](const test_support::FakeLlm::TranslateCall& call) {
    return current->reply ? current->reply(*this) : "[fr] " + call.text;
  });
  auto tts = std::make_shared<test_support::FakeTts>([&](const test_support::FakeTts::Call& call) {
    return current->speech ? current->speech() : test_support::FakeTts::default_speech(call);
  });
  for (const auto& c : cases) {
    // Must be set before the run, since both fakes look up their behaviour through this pointer.
    current = &c;
    {
      std::lock_guard lock(mu);
      captions.clear();
    }
    // Set anew for each case, because an earlier one may have left the flag false.
    running->store(c.running);
    EXPECT_EQ(run(input(llm, tts)), c.result) << c.name;
    const auto seen = rows();
    std::vector<std::string> phases;
    for (const auto& row : seen) phases.push_back(row["phase"]);
    EXPECT_EQ(phases, c.phases) << c.name;
    if (!seen.empty()) {
      const auto& last = seen.back();
      // Only the last row is checked for an error, which is where a failed step reports it.
      EXPECT_EQ(last["error"].is_null() ? "" : last["error"].get<std::string>(), c.error) << c.name;
      for (const auto& row : seen) {
        EXPECT_EQ(row["id"], "row-1");
        EXPECT_EQ(row["segmentId"], "seg-1");
        EXPECT_EQ(row["at"], 1234u);
        EXPECT_EQ(row["sourceLanguage"], "en");
        EXPECT_EQ(row["sourceAudioStartMs"], 100u);
      }
    }
    // Also needed for cases without audio: it takes this case's clip out of the queue, and
    // otherwise the next case would read it as its own.
    EXPECT_EQ(!clip_samples().empty(), c.audio_sent) << c.name;
  }
}

// Timings on a manual clock: the translation takes 100 ms, the first speech 40 ms more, the rest
// 60 ms; a sentence with a recognition delay adds it to the total, one without shows a dash.
TEST_F(OneDefiniteTest, TimingsAndSummaryLine) {
  diagnostics::testing::CaptureLog log;
  auto llm = std::make_shared<test_support::FakeLlm>([&](const test_support::FakeLlm::TranslateCall& call) {
    // The translation itself moves the clock, so llmMs is exactly 100.
    advance(100);
    return "[fr] " + call.text;
  });
  auto tts = std::make_shared<test_support::HeldTts>();
  for (const std::optional<std::uint32_t> delay : {std::optional<std::uint32_t>(7), std::optional<std::uint32_t>()}) {
    {
      std::lock_guard lock(mu);
      captions.clear();
    }
    // The fake keeps its requests across both passes, so the number seen so far is the index of
    // the next one.
    const std::size_t n = tts->count();
    const auto sent_before = queue.first.pending_samples();
    auto in = input(llm, tts);
    in.recognition_delay_ms = delay;
    scope.spawn(orc::pipeline_one_definite(std::move(in)));
    // The request must have been made before time moves on, or the 40 ms would not be measured
    // from its start.
    ASSERT_TRUE(eventually([&] { return tts->count() == n + 1; }));
    advance(40);
    tts->feed(n, provider::TtsChunk{std::vector<float>(1024, 0.5f), 24000});  // one whole block: sent at once
    // The first chunk must have passed through before the clock moves again. Otherwise the next 60
    // ms could count towards the first byte, giving 100 instead of 40.
    ASSERT_TRUE(eventually([&] { return queue.first.pending_samples() > sent_before; }));
    advance(60);
    tts->end(n);
    ASSERT_TRUE(eventually([&] { return rows().size() == 3; }));
    const Json t = rows()[2]["timings"];
    EXPECT_EQ(t["asrMs"], delay ? Json(7) : Json(nullptr));
    EXPECT_EQ(t["llmMs"], 100);
    EXPECT_EQ(t["ttsFirstByteMs"], 40);
    EXPECT_EQ(t["ttsMs"], 100);
    // 100 ms of translation plus 100 ms of speech is 200, and the recognition delay of 7 makes it
    // 207.
    EXPECT_EQ(t["totalMs"], delay ? 207 : 200);
    EXPECT_TRUE(t["lagMs"].is_null());
    // The llm row goes out before the speech, so it has the translation time but no speech time
    // yet.
    EXPECT_EQ(rows()[1]["timings"]["llmMs"], 100);
    EXPECT_TRUE(rows()[1]["timings"]["ttsMs"].is_null());
    // Removes this pass's clip from the queue. Its samples are not checked here.
    queue.second.try_recv();
  }
  // The clock started at 1000 ms; the segment started at 1000 ms.
  EXPECT_TRUE(
      log.contains("Outgoing sub-utterance row-1 ASR=7ms LLM=100ms TTS_TTFB=40ms TTS_total=100ms "
                   "processing=207ms session=200ms"));
  // The clock is not reset between the passes. The second begins at 1200 ms and ends at 1400,
  // which is 400 ms after the start of the segment, while its own processing still takes 200.
  EXPECT_TRUE(
      log.contains("Outgoing sub-utterance row-1 ASR=\u2014 LLM=100ms TTS_TTFB=40ms TTS_total=100ms "
                   "processing=200ms session=400ms"));
}

// A rate change flushes the first run into the clip and starts a new one; the file holds all the
// speech at the last rate, the earlier part converted, so it replays at the right speed. A stop
// during synthesis still reads the stream to its end, writes the file and sends the final row.
TEST_F(OneDefiniteTest, RateChangeAndStopDuringSynthesis) {
  auto llm = std::make_shared<test_support::FakeLlm>();
  auto tts = std::make_shared<test_support::HeldTts>();
  scope.spawn(orc::pipeline_one_definite(input(llm, tts)));
  ASSERT_TRUE(eventually([&] { return tts->count() == 1; }));
  // 2400 samples at 24 kHz last 100 ms and become 4800 at the 48 kHz output.
  tts->feed(0, provider::TtsChunk{std::vector<float>(2400, 0.5f), 24000});
  tts->feed(0, provider::TtsChunk{std::vector<float>(800, 0.5f), 16000});
  // Waits until the first run is in the clip, so the stop falls in the middle of synthesis with
  // the stream still open.
  ASSERT_TRUE(eventually([&] { return queue.first.pending_samples() >= 4800; }));
  running->store(false);
  // Sent after the stop, yet it must appear in both the clip and the file.
  tts->feed(0, provider::TtsChunk{std::vector<float>(800, 0.5f), 16000});
  tts->end(0);
  ASSERT_TRUE(eventually([&] { return rows().size() == 3; }));
  const Json last = rows()[2];
  EXPECT_EQ(last["phase"], "tts");
  EXPECT_TRUE(last["error"].is_null());
  // 100 ms at 24 kHz and 100 ms at 16 kHz, each tripled or doubled to 48 kHz.
  EXPECT_EQ(clip_samples().size(), 4800u + 4800u);
  ASSERT_TRUE(last["translatedAudioPath"].is_string());
  const auto wav = read_wav(last["translatedAudioPath"]);
  EXPECT_EQ(wav.rate, 16000u);
  // The first 2400 samples shrink to 1600 when converted from 24 to 16 kHz. The two later chunks
  // of 800 are stored as they are.
  EXPECT_EQ(wav.samples, 1600u + 1600u);
}

}  // namespace
