/*
 * Runs process_segment against a scripted recogniser, a fake translator and a fake synthesiser,
 * and checks the caption rows, the histories and the playback clips that result. A test builds a
 * segment with start(), releases the script's steps by sending chunks with feed(), and closes the
 * input with finish(), which hands back "ok" or the error text. Caption events reach the fixture
 * through an app listener and are read with rows(). Translation and synthesis can outlast the
 * segment itself, so tests wait for the "tts" rows before they look at final results.
 */
#include "pipeline/orchestrator/segment_processor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>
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
using test_support::FakeAsr;
using namespace std::chrono_literals;

// The first value is the number of chunks the recogniser must have received before it reports the
// step, so 0 needs no audio.
FakeAsr::Step partial(std::size_t after, std::string text) { return {after, std::move(text), std::nullopt}; }
// Each definite carries the same 0 and 500, so no expectation here depends on them.
FakeAsr::Step definite(std::size_t after, std::string text) {
  return {after, std::nullopt, provider::DefiniteSegment{std::move(text), 0, 500}};
}

// Histories, the playback queue and the running flag belong to the fixture, so segments started
// one after another in a test share them, as the history test needs.
struct SegmentTest : test_support::AppFixture {
  platform::webview::AppHandle app = build();
  // Guards captions, which the listener fills while the test body reads it.
  std::mutex mu;
  std::vector<Json> captions;
  std::pair<orc::PlaybackQueue, rt::Receiver<orc::ClipRx>> queue = orc::PlaybackQueue::create();
  orc::SourceHistory source_history = std::make_shared<rt::Mutex<std::deque<std::string>>>();
  orc::TranslationHistory translation_history = std::make_shared<rt::Mutex<std::deque<provider::HistoryPair>>>();
  orc::SharedFlag running = std::make_shared<std::atomic<bool>>(true);
  orc::EndOfInput end_of_input = std::make_shared<orc::OnceInstant>();
  std::shared_ptr<test_support::FakeLlm> llm = std::make_shared<test_support::FakeLlm>();
  provider::SharedTts tts = std::make_shared<test_support::FakeTts>();
  // Being the last member, it is destroyed first, while the app, the queue and the histories given
  // to its tasks still exist.
  test_support::TaskScope scope;

  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    // Registered before any segment starts, so no row can be missed.
    app.listen("caption", [this](const Json& p) {
      std::lock_guard lock(mu);
      captions.push_back(p);
    });
  }
  // Returns a copy made under the lock, so callers can loop over it while more rows arrive. An
  // empty phase selects all rows.
  std::vector<Json> rows(const std::string& phase = "") {
    std::lock_guard lock(mu);
    std::vector<Json> out;
    for (const auto& c : captions)
      if (phase.empty() || c["phase"] == phase) out.push_back(c);
    return out;
  }
  // A segment whose chunks the test sends one at a time, waiting for each one's effect: the
  // recogniser reports partials and sentences on two channels, read by two tasks.
  struct Segment {
    // Closing this sender is what ends the segment's audio.
    rt::Sender<std::vector<float>> tx;
    std::shared_ptr<std::promise<std::string>> result;
    // The scripts count chunks, so the sample value plays no part.
    void feed() { (void)tx.try_send(std::vector<float>{0.1f}); }
    // Call it once per segment: a promise gives out its future a single time, and a second
    // get_future() throws. A segment that has not ended after five seconds yields "hung", so the
    // test fails on a comparison instead of blocking for good.
    std::string finish() {
      tx.close();
      auto f = result->get_future();
      return f.wait_for(5s) == std::future_status::ready ? f.get() : "hung";
    }
  };
  // Takes its arguments by value because the coroutine outlives the start() call that creates it;
  // the copies live in its frame.
  static rt::Task<void> run_segment(orc::SegmentInputs in, std::shared_ptr<std::promise<std::string>> result) {
    std::string text = "ok";
    try {
      co_await orc::process_segment(std::move(in));
    } catch (const OvError& e) {
      // Only OvError is turned into text. Any other exception skips set_value, and finish() then
      // reports "hung".
      text = e.what();
    }
    result->set_value(text);
  }
  Segment start(FakeAsr::Script script) {
    auto [tx, rx] = rt::unbounded_channel<std::vector<float>>();
    orc::SegmentInputs in{.app = app};
    in.providers = {std::make_shared<FakeAsr>(std::move(script)), llm, tts};
    // The stream writes the moment the audio ran out into the same object that the inputs carry,
    // which ties the two together for the recognition delay.
    in.audio = orc::build_chunk_stream(std::move(rx), end_of_input);
    in.end_of_input = end_of_input;
    in.segment_id = "seg";
    in.source_language = "en";
    in.target_language = "fr";
    in.voice = "v";
    in.playback = queue.first;
    in.output_rate = 24000;
    in.source_history = source_history;
    in.translation_history = translation_history;
    in.running = running;
    // A fixed clock lets a test compare a row's "at" with 777 exactly.
    in.wall_ms = [] { return std::uint64_t{777}; };
    // The promise is shared by the coroutine, which fulfils it, and the returned Segment, which
    // waits on it.
    Segment segment{std::move(tx), std::make_shared<std::promise<std::string>>()};
    scope.spawn(run_segment(std::move(in), segment.result));
    return segment;
  }
  // A segment whose script does not depend on the order of its two channels.
  std::string run(FakeAsr::Script script) {
    // The end instant keeps its first value, so each segment needs a new one; otherwise a second
    // run would still hold the end of the first.
    end_of_input = std::make_shared<orc::OnceInstant>();
    auto segment = start(std::move(script));
    return segment.finish();
  }
  std::deque<std::string> history() {
    // The history is passed as a parameter, not captured: a coroutine's parameters are kept in its
    // frame, while captures would stay in the lambda object. The deque is copied while the lock is
    // held.
    return rt::block_on([](orc::SourceHistory h) -> rt::Task<std::deque<std::string>> {
      auto g = co_await h->lock();
      co_return *g;
    }(source_history));
  }
};

// Committed sentences leave the live row, which moves to a fresh id; noise and blank sentences
// are committed or skipped without a row of their own.
TEST_F(SegmentTest, PartialsShowOnlyWhatIsNotCommitted) {
  diagnostics::testing::CaptureLog log;
  const std::string noise = "\xe5\x92\xb3\xe3\x80\x82";  // a cough
  // Each count matches one feed() below. Counts 0 and 1 show "hello" and "hello world"; 2 commits
  // the sentence and skips a blank one; 3 leaves only the cough on the live row; 4 drops the cough
  // as noise; 5 shows "how are"; 6 commits "how are you".
  auto segment = start({{partial(0, "hello"), partial(1, "hello world"), definite(2, "  hello world. "),
                         definite(2, " \n"), partial(3, "hello world. \xe5\x92\xb3"), definite(4, noise),
                         partial(5, "hello world. " + noise + " how are"), definite(6, "how are you")},
                        {},
                        std::nullopt});
  segment.feed();
  ASSERT_TRUE(eventually([&] { return rows("partial").size() == 2; }));
  segment.feed();
  // The next partial repeats the committed text, so the commit has to come first or the row would
  // show "hello world." again.
  ASSERT_TRUE(eventually([&] { return rows("asr").size() == 1; }));  // the sentence was handed on
  segment.feed();
  ASSERT_TRUE(eventually([&] { return rows("partial").size() == 3; }));
  segment.feed();
  // Dropped noise produces no row, so the log line is the sign to wait for.
  ASSERT_TRUE(eventually([&] { return log.contains("Outgoing noise filter dropped sub-sentence: " + noise); }));
  segment.feed();
  ASSERT_TRUE(eventually([&] { return rows("partial").size() == 4; }));
  segment.feed();
  EXPECT_EQ(segment.finish(), "ok");
  const auto partials = rows("partial");
  ASSERT_EQ(partials.size(), 4u);
  EXPECT_EQ(partials[0]["sourceText"], "hello");
  EXPECT_EQ(partials[1]["sourceText"], "hello world");
  EXPECT_EQ(partials[0]["id"], "seg");
  // The cough does appear as a partial: the noise filter acts on finished sentences, not on the
  // live row.
  EXPECT_EQ(partials[2]["sourceText"], "\xe5\x92\xb3");
  EXPECT_EQ(partials[3]["sourceText"], "how are");
  const std::string second = partials[2]["id"];
  EXPECT_NE(second, "seg");
  EXPECT_EQ(partials[3]["id"], second);  // noise leaves the row id as it was
  EXPECT_EQ(partials[0]["at"], 777u);

  // The segment may be over before its sentences have been translated and spoken, hence the wait.
  ASSERT_TRUE(eventually([&] { return rows("tts").size() == 2; }));
  std::vector<std::string> sentence_ids, sentence_texts;
  for (const auto& r : rows("asr")) {
    sentence_ids.push_back(r["id"]);
    sentence_texts.push_back(r["sourceText"]);
  }
  // Each sentence takes the id of the live row it grew in: the first "seg", the second the id that
  // the cough and "how are" were shown under.
  EXPECT_EQ(sentence_ids, (std::vector<std::string>{"seg", second}));  // no end-of-segment row
  EXPECT_EQ(sentence_texts, (std::vector<std::string>{"hello world.", "how are you"}));
  // Two calls for four definites: neither the blank one nor the noise was sent for translation.
  EXPECT_EQ(llm->calls().size(), 2u);
  // Newest first, and without the noise.
  EXPECT_EQ(history(), (std::deque<std::string>{"how are you", "hello world."}));
}

TEST_F(SegmentTest, SourceHistoryKeepsTheFiveNewest) {
  for (int i = 1; i <= 5; ++i) {
    // Each pass is a separate segment, so the history has to carry over between segments.
    EXPECT_EQ(run({{definite(0, "s" + std::to_string(i))}, {}, std::nullopt}), "ok");
  }
  EXPECT_EQ(history(), (std::deque<std::string>{"s5", "s4", "s3", "s2", "s1"}));
  EXPECT_EQ(run({{definite(0, "s6")}, {}, std::nullopt}), "ok");
  // The sixth sentence enters at the front and pushes "s1" off the back, keeping the length at
  // five.
  EXPECT_EQ(history(), (std::deque<std::string>{"s6", "s5", "s4", "s3", "s2"}));
  ASSERT_TRUE(eventually([&] { return rows("tts").size() == 6; }));
}

// The end-of-segment row: none for silence, the last partial when nothing was accepted, the
// recognition error under the row that was being built.
TEST_F(SegmentTest, EndOfSegmentRow) {
  // A partial of spaces counts as silence: neither a live row nor an end row appears.
  EXPECT_EQ(run({{partial(0, "  ")}, {}, std::nullopt}), "ok");
  EXPECT_TRUE(rows().empty());

  // With no definite, the last partial becomes the "asr" row, under the first id because nothing
  // was committed to move it on.
  EXPECT_EQ(run({{partial(0, "only heard")}, {}, std::nullopt}), "ok");
  ASSERT_EQ(rows("asr").size(), 1u);
  EXPECT_EQ(rows("asr")[0]["sourceText"], "only heard");
  EXPECT_EQ(rows("asr")[0]["id"], "seg");
  EXPECT_TRUE(rows("asr")[0]["error"].is_null());
  {
    // Clears the rows so that the counts below start from zero.
    std::lock_guard lock(mu);
    captions.clear();
  }

  // Two sentences are committed, then a partial repeats both and adds "thr". The last script
  // member is the error the recogniser raises once its input has ended.
  auto segment = start({{definite(1, "one."), definite(2, "two."), partial(3, "one. two. thr")},
                        {},
                        OvError::other("doubao asr: ws closed unexpectedly")});
  segment.feed();
  segment.feed();
  ASSERT_TRUE(eventually([&] { return rows("asr").size() == 2; }));
  segment.feed();
  ASSERT_TRUE(eventually([&] { return rows("partial").size() == 1; }));
  EXPECT_EQ(segment.finish(), "doubao asr: ws closed unexpectedly");
  ASSERT_TRUE(eventually([&] { return rows("tts").size() == 2; }));
  std::vector<Json> end_rows;
  for (const auto& r : rows("asr"))
    if (!r["error"].is_null()) end_rows.push_back(r);
  ASSERT_EQ(end_rows.size(), 1u);
  // The row puts "ASR failed: " before the message, while the exception leaving process_segment
  // carries the bare message.
  EXPECT_EQ(end_rows[0]["error"], "ASR failed: doubao asr: ws closed unexpectedly");
  // The end row shows the whole last partial, including the sentences already committed.
  EXPECT_EQ(end_rows[0]["sourceText"], "one. two. thr");
  const auto tts_rows = rows("tts");
  EXPECT_NE(end_rows[0]["id"], tts_rows[0]["id"]);
  EXPECT_NE(end_rows[0]["id"], tts_rows[1]["id"]);
  // Both sentences used up their ids, so the error lands on the third row, the one showing the
  // unfinished partial.
  EXPECT_EQ(end_rows[0]["id"], rows("partial").back()["id"]);
}

// The recognition delay runs from the moment the segment's audio was consumed to its end.
TEST_F(SegmentTest, RecognitionDelayFromTheEndOfInput) {
  // Only one chunk is ever sent, so the step at 99 cannot be reached by counting and "late" comes
  // after the input has closed.
  auto segment = start({{definite(1, "early"), definite(99, "late")}, {}, std::nullopt});
  segment.feed();
  // Makes sure "early" is handled while the input is still open; closing sooner could give it a
  // delay as well.
  ASSERT_TRUE(eventually([&] { return rows("asr").size() == 1; }));
  EXPECT_EQ(segment.finish(), "ok");
  ASSERT_TRUE(eventually([&] { return rows("tts").size() == 2; }));
  const auto asr = rows("asr");
  ASSERT_EQ(asr.size(), 2u);
  EXPECT_TRUE(asr[0]["timings"]["asrMs"].is_null());  // finished while the user still spoke
  EXPECT_TRUE(asr[1]["timings"]["asrMs"].is_number_unsigned());
}

TEST_F(SegmentTest, ClosedPlaybackQueueStartsNoSentence) {
  // With the receiver closed no playback slot can be had, so a sentence stops before it gets a row
  // or a translation. The segment itself still ends without an error.
  queue.second.close();  // the writer is gone: the bridge is stopping
  EXPECT_EQ(run({{definite(0, "one."), definite(0, "two.")}, {}, std::nullopt}), "ok");
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(llm->calls().empty());
}

// Sentence 2 is synthesised first, yet the clips are read in the order the sentences came.
TEST_F(SegmentTest, SlotsKeepSentenceOrder) {
  auto held = std::make_shared<test_support::HeldTts>();
  // Must happen before run(), since start() copies the synthesiser into the segment's providers.
  tts = held;
  EXPECT_EQ(run({{definite(0, "first"), definite(0, "second")}, {}, std::nullopt}), "ok");
  ASSERT_TRUE(eventually([&] { return held->count() == 2; }));
  // The two requests may arrive in either order, so the index is found by the translated text.
  const std::size_t first = held->text(0) == "[fr] first" ? 0 : 1;
  // The second sentence is fed and ended while the first is still held, which gives the "tts" row
  // awaited below.
  held->feed(1 - first, provider::TtsChunk{std::vector<float>(100, 0.2f), 24000});
  held->end(1 - first);
  ASSERT_TRUE(eventually([&] { return rows("tts").size() == 1; }));
  held->feed(first, provider::TtsChunk{std::vector<float>(100, 0.1f), 24000});
  held->end(first);
  ASSERT_TRUE(eventually([&] { return rows("tts").size() == 2; }));
  // Slots follow sentence order: 0.1 belongs to "first", though its audio was made last. Both
  // clips are complete by now, so try_recv need not wait.
  for (const float expected : {0.1f, 0.2f}) {
    auto clip = queue.second.try_recv();
    ASSERT_TRUE(clip.has_value());
    auto chunk = clip->samples.try_recv();
    ASSERT_TRUE(chunk.has_value());
    EXPECT_FLOAT_EQ(chunk->at(0), expected);
  }
}

}  // namespace
