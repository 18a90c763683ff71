/*
 * Speech that comes from a prepared phrase or from typed text, checked at its two outputs: the
 * clip in the playback queue and the row sent as a "caption" event. A test reserves a slot, hands
 * its sending end to spawn_phrase or spawn_injected_text, and reads the same clip back from the
 * receiving half of the queue. The work runs in the background, so a result is read only after
 * eventually() has seen it or the clip has ended. Clips come out in the order in which their slots
 * were reserved, whichever producer is ready first.
 */
#include "pipeline/orchestrator/injected_speech.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/capture_log.hpp"
#include "error/ov_error.hpp"
#include "pipeline/orchestrator/phrase_cache.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/pipeline/fake_bridge_services.hpp"

namespace {

namespace fs = std::filesystem;
namespace orc = pipeline::orchestrator;
namespace provider = pipeline::provider;
using platform::webview::Json;
using test_support::eventually;

// Trimming also covers the ideographic space U+3000 and the no-break space U+00A0, not just ASCII
// blanks. Texts left empty are dropped, while order and duplicates are kept: b, a, b stays three
// pairs.
TEST(QuickPhrases, TrimmedNonBlankTextsBecomeEqualLabelAndText) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::vector<std::string> texts;
    Pairs pairs;
  };
  const Case cases[] = {
      {{}, {}},
      {{"  ", "Thanks", ""}, {{"Thanks", "Thanks"}}},
      {{"\u3000Hello\u00a0", "\t\n", " One moment "}, {{"Hello", "Hello"}, {"One moment", "One moment"}}},
      {{"b", "a", "b"}, {{"b", "b"}, {"a", "a"}, {"b", "b"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(orc::parse_quick_phrases(c.texts), c.pairs);
}

// Holds a request for one text until opened; other texts are spoken at once.
class GateTts final : public provider::TtsProvider {
 public:
  explicit GateTts(std::string held) : held_(std::move(held)) {}
  void open() { open_ = true; }
  bool waiting() const { return waiting_; }

  rt::Task<provider::TtsStream> synthesize(std::string text, std::string, float) override {
    // Only the held text raises waiting_, so a test can wait until that request is parked here
    // before it starts the next one.
    if (text == held_) {
      waiting_ = true;
      while (!open_) co_await rt::sleep(std::chrono::milliseconds(1));
    }
    // Ten samples per byte let the length of a clip tell which phrase it holds: "Second" gives 60,
    // "First phrase" 120. The local sender goes away with this coroutine, which ends the stream
    // after its one chunk.
    auto [tx, rx] = rt::unbounded_channel<provider::TtsItem>();
    (void)tx.try_send(provider::TtsChunk{std::vector<float>(text.size() * 10, 0.5f), 16000});
    co_return std::move(rx);
  }

 private:
  std::string held_;
  // Atomic because the test sets and polls them while the synthesis is running.
  std::atomic<bool> open_{false}, waiting_{false};
};

struct Injected : test_support::AppFixture {
  platform::webview::AppHandle app = build();
  // Guards captions, which the event listener fills while the test polls its size.
  std::mutex mu;
  std::vector<Json> captions;
  // The first half reserves slots, the second hands out the clips of those slots.
  std::pair<orc::PlaybackQueue, rt::Receiver<orc::ClipRx>> queue = orc::PlaybackQueue::create();

  // The runtime directory must point into the test's own folder before a phrase is looked up, so
  // that cached audio is not shared between tests.
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    app.listen("caption", [this](const Json& p) {
      std::lock_guard lock(mu);
      captions.push_back(p);
    });
  }
  std::size_t caption_count() {
    std::lock_guard lock(mu);
    return captions.size();
  }
  // Relies on the queue granting a slot. As it is evaluated as an argument, the slot exists before
  // the spawned work begins, and so the order of the spawn calls fixes the order of playback.
  orc::ClipTx reserve() { return *queue.first.reserve_slot(false); }
  // Every chunk of the next reserved clip, once its producer has ended it.
  std::vector<float> next_clip() {
    // This does not wait, so the slot has to be reserved before next_clip() is called.
    auto clip = queue.second.try_recv();
    EXPECT_TRUE(clip.has_value());
    if (!clip) return {};
    std::vector<float> samples;
    EXPECT_TRUE(eventually([&] { return clip->samples.is_closed() || clip->samples.size() > 0; }));
    // Each poll empties what has arrived and then checks for the end, so a clip sent in several
    // chunks is joined in order. On a timeout the test is marked failed and the samples so far are
    // returned.
    EXPECT_TRUE(eventually([&] {
      while (auto chunk = clip->samples.try_recv()) samples.insert(samples.end(), chunk->begin(), chunk->end());
      return clip->samples.is_closed();
    }));
    return samples;
  }
};

TEST_F(Injected, ACachedPhraseIsOneFinishedRowWithoutSynthesis) {
  auto tts = std::make_shared<test_support::FakeTts>();
  const orc::PhraseTts synth{"alloy", tts};
  // The direct lookup fills the cache, which accounts for the single synthesis call. The count
  // must still be 1 after spawn_phrase.
  const auto path = rt::block_on(orc::phrase_audio(synth, "Thank you")).path;  // 24 kHz, 9 * 240 samples
  ASSERT_EQ(tts->calls().size(), 1u);

  orc::spawn_phrase(app, synth, "Thanks!", "Thank you", "en", orc::Direction::Outgoing, 48000, reserve());
  ASSERT_TRUE(eventually([&] { return caption_count() == 1; }));
  EXPECT_EQ(tts->calls().size(), 1u);
  // The cached 2160 samples at 24 kHz are doubled for the 48 kHz output, giving 4320.
  EXPECT_EQ(next_clip().size(), 9u * 240 * 2);

  const Json row = captions[0];
  EXPECT_EQ(row["id"], row["segmentId"]);
  EXPECT_EQ(row["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(row["direction"], "outgoing");
  EXPECT_EQ(row["sourceText"], "Thanks!");
  EXPECT_EQ(row["translatedText"], "Thank you");
  EXPECT_EQ(row["targetLanguage"], "en");
  EXPECT_EQ(row["phase"], "tts");
  EXPECT_EQ(row["translatedAudioPath"], path.string());
  EXPECT_GT(row["at"].get<std::uint64_t>(), 0u);
  // A phrase has no recognised speech behind it, so these fields are null. The row is const and
  // indexing cannot add a key, so each of them has to be present in the event.
  for (const char* key : {"sourceLanguage", "sourceAudioPath", "sourceAudioStartMs", "sourceAudioEndMs",
                          "spokenStartAt", "spokenEndAt", "error"})
    EXPECT_TRUE(row[key].is_null()) << key;
  for (const char* key : {"asrMs", "llmMs", "ttsFirstByteMs", "ttsMs", "lagMs"})
    EXPECT_TRUE(row["timings"][key].is_null()) << key;
  EXPECT_TRUE(row["timings"]["totalMs"].is_number_unsigned());
}

TEST_F(Injected, PhrasesPlayInQueueOrderWhenTheSecondIsReadyFirst) {
  auto tts = std::make_shared<GateTts>("First phrase");
  const orc::PhraseTts synth{"alloy", tts};
  orc::spawn_phrase(app, synth, "1", "First phrase", "en", orc::Direction::Outgoing, 16000, reserve());
  // Without this wait the second phrase could be spawned before the first is held, and the test
  // would not prove that it overtook it.
  ASSERT_TRUE(eventually([&] { return tts->waiting(); }));
  orc::spawn_phrase(app, synth, "2", "Second", "en", orc::Direction::Outgoing, 16000, reserve());
  // The row is sent as soon as its own phrase is ready, even though an earlier clip is still
  // pending.
  ASSERT_TRUE(eventually([&] { return caption_count() == 1; }));
  EXPECT_EQ(captions[0]["sourceText"], "2");

  tts->open();
  // Reading follows the slots, not readiness: 120 samples first, then 60. The output rate equals
  // the rate of the fake, so no conversion changes the lengths.
  EXPECT_EQ(next_clip().size(), std::string("First phrase").size() * 10);
  EXPECT_EQ(next_clip().size(), std::string("Second").size() * 10);
}

TEST_F(Injected, APhraseFinishesItsRowAfterTheBridgeIsReleased) {
  auto tts = std::make_shared<GateTts>("Late");
  orc::spawn_phrase(app, {"alloy", tts}, "Late", "Late", "en", orc::Direction::Outgoing, 16000, reserve());
  ASSERT_TRUE(eventually([&] { return tts->waiting(); }));
  // Replaced while the synthesis is held, so the audio has no receiver by the time it is ready.
  // The row must be sent all the same.
  queue.second = rt::Receiver<orc::ClipRx>();  // the writer and its clips are gone
  tts->open();
  ASSERT_TRUE(eventually([&] { return caption_count() == 1; }));
  EXPECT_EQ(captions[0]["translatedText"], "Late");
}

TEST_F(Injected, AFailedPhraseLogsAndEndsItsClipEmpty) {
  auto tts = std::make_shared<test_support::FakeTts>(
      [](const test_support::FakeTts::Call&) -> std::vector<provider::TtsItem> { throw OvError::other("no key"); });
  diagnostics::testing::CaptureLog log;
  orc::spawn_phrase(app, {"alloy", tts}, "Hi", "Hi", "en", orc::Direction::Outgoing, 16000, reserve());
  // The clip has to end even when synthesis throws, or whoever plays the queue would wait on this
  // slot.
  EXPECT_TRUE(next_clip().empty());
  // Waited for separately, as the end of the clip does not prove that the log line is already
  // written.
  ASSERT_TRUE(eventually([&] { return log.contains("quick phrase failed: no key"); }));
  EXPECT_EQ(caption_count(), 0u);
}

TEST_F(Injected, TypedTextGoesThroughTheStagedStepAsOneSentence) {
  test_support::FakeBridgeServices fakes;
  const auto services = fakes.services();
  auto history = std::make_shared<rt::Mutex<std::deque<provider::HistoryPair>>>();
  auto running = std::make_shared<std::atomic<bool>>(true);
  const orc::TypedTextProviders providers{"alloy", {fakes.asr, fakes.llm, fakes.tts}};

  orc::spawn_injected_text(services, app, " hello ", "zh", "en", providers, history, running, orc::Direction::Outgoing,
                           48000, reserve());
  // Waiting for the end of the clip also makes sure that the step has been called before
  // definites() is read.
  EXPECT_TRUE(next_clip().empty());  // the fake step speaks nothing; the clip ends with it
  ASSERT_EQ(fakes.definites().size(), 1u);
  const auto call = fakes.definites()[0];
  // The text is passed on with its blanks, unlike the quick phrases, which are trimmed.
  EXPECT_EQ(call.sentence, " hello ");
  EXPECT_EQ(call.row_id.size(), 36u);
  // Typed text belongs to no recognised segment, so the row id serves as the segment id too.
  EXPECT_EQ(call.segment_id, call.row_id);
  EXPECT_EQ(call.source_language, "zh");
  EXPECT_EQ(call.target_language, "en");
  EXPECT_EQ(call.voice, "alloy");
  EXPECT_EQ(call.speed, 1.0f);
  EXPECT_EQ(call.output_rate, 48000u);
  EXPECT_EQ(call.direction, orc::Direction::Outgoing);
  EXPECT_EQ(call.providers.llm, fakes.llm);
  EXPECT_EQ(call.history, history);
  EXPECT_EQ(call.running, running);
  EXPECT_GT(call.at_ms, 0u);
  EXPECT_FALSE(call.has_source_audio);
}

TEST_F(Injected, ATypedTextFailureIsOneWarnLine) {
  test_support::FakeBridgeServices fakes;
  fakes.definite_error = OvError::other("chat refused");
  const auto services = fakes.services();
  // Default-constructed services provide no staged step, which leads to the second of the two
  // expected messages.
  const orc::BridgeServices none;
  const orc::TypedTextProviders providers{"alloy", {fakes.asr, fakes.llm, fakes.tts}};
  diagnostics::testing::CaptureLog log;
  for (const auto* s : {&services, &none}) {
    orc::spawn_injected_text(*s, app, "hi", "zh", "en", providers, {}, std::make_shared<std::atomic<bool>>(true),
                             orc::Direction::Outgoing, 48000, reserve());
    // Each failure must still end its clip, and taking it here leaves the queue ready for the next
    // round.
    EXPECT_TRUE(next_clip().empty());
  }
  ASSERT_TRUE(eventually([&] { return log.messages("pipeline").size() == 2; }));
  const auto lines = log.messages("pipeline");
  // Counted rather than compared by position, so the two background failures may be logged in
  // either order.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Outgoing typed text failed: chat refused"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Outgoing typed text failed: the staged pipeline is not available in this build"),
            1);
}

}  // namespace
