/*
 * Feeds a captioner with recognised text and checks the rows it emits. A growing tail updates one
 * live row, and finished sentences or long clauses are cut from it into rows of their own and sent
 * for translation. Definite utterances later correct the text of those rows. Translations finish
 * on other threads and arrive through a channel; the tests take them out and hand them back with
 * `on_translated`, as a session loop would. A row leaves the store only when it is both translated
 * and no longer pending, so many tests check the two conditions in either order.
 */
#include "pipeline/asr_captions/captioner.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "diagnostics/capture_log.hpp"
#include "support/providers/fake_providers.hpp"

namespace pipeline::asr_captions {
namespace {

using namespace std::chrono_literals;
using orchestrator::CaptionEvent;
using orchestrator::Phase;

// Collects what the captioner emits, under a lock so that calls from different threads cannot
// corrupt the lists.
class RecordingSink final : public CaptionSink {
 public:
  void caption(CaptionEvent event) override {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
  }
  void warn(std::string message) override {
    std::lock_guard lock(mu);
    warnings.push_back(std::move(message));
  }
  std::vector<CaptionEvent> take() {
    std::lock_guard lock(mu);
    // Leaves an empty list behind, so each check sees only the events since the previous `take`.
    return std::exchange(events, {});
  }
  std::mutex mu;
  std::vector<CaptionEvent> events;
  std::vector<std::string> warnings;
};

// A captioner with fake providers, a settable clock and the receiving end of its translation
// channel. The wall clock callback holds `this`, so a Harness must not be moved or copied once
// built.
struct Harness {
  std::shared_ptr<test_support::FakeLlm> llm = std::make_shared<test_support::FakeLlm>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  // Read by the translation tasks on the runtime's threads too, which may outlive the test.
  struct TestClock {
    std::atomic<Instant::rep> ticks{Instant(std::chrono::seconds(1000)).time_since_epoch().count()};
    Instant get() const { return Instant(Instant::duration(ticks.load())); }
    void advance(Instant::duration d) { ticks += d.count(); }
  };
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::uint64_t wall = 1'000'000;
  rt::Receiver<Translated> rx;
  std::unique_ptr<Captioner> captioner;

  Harness() {
    auto [tx, r] = rt::unbounded_channel<Translated>();
    rx = std::move(r);
    // The two clocks are captured differently. The monotonic one is shared by value, so a
    // translation task that outlives the harness still reads a live object; the wall clock reads a
    // plain member through `this`.
    captioner = std::make_unique<Captioner>("en", "zh", "sess-1", std::make_shared<test_support::FakeAsr>(), llm, sink,
                                            tx, Clocks{[c = clock] { return c->get(); }, [this] { return wall; }});
  }

  // The next translation result, fed back as the session loop would.
  Translated next_translation() {
    // Polls for roughly two seconds at most, so a lost translation fails the test instead of
    // hanging it.
    for (int i = 0; i < 2000; ++i) {
      if (auto m = rx.try_recv()) return std::move(*m);
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "no translation arrived";
    return {};
  }
  // `n` must not exceed the number of translations under way, as each one too many waits out the
  // whole poll and fails.
  void deliver(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) captioner->on_translated(next_translation());
  }
};

// Inheriting the harness lets tests use its members directly. Tests that need a second, unused
// captioner create another Harness.
struct Fixture : ::testing::Test, Harness {};

// Keeps only phase and source text, since ids differ from run to run and are compared separately
// where they matter.
std::vector<std::pair<Phase, std::string>> shown(const std::vector<CaptionEvent>& events) {
  std::vector<std::pair<Phase, std::string>> out;
  for (const auto& e : events) out.emplace_back(e.phase, e.source_text);
  return out;
}

TEST_F(Fixture, SentenceEndCutsTheLiveRowUnderItsOwnId) {
  captioner->on_tail("Good morning");
  captioner->on_tail("Good morning everyone. Today we");
  const auto events = sink->take();
  ASSERT_EQ(shown(events), (std::vector<std::pair<Phase, std::string>>{{Phase::Partial, "Good morning"},
                                                                       {Phase::Asr, "Good morning everyone."},
                                                                       {Phase::Partial, "Today we"}}));
  // The cut row keeps the id under which its text was already on screen, so a viewer updates that
  // line in place. The text after the sentence starts a row with a new id.
  EXPECT_EQ(events[0].id, events[1].id);
  EXPECT_NE(events[1].id, events[2].id);
  EXPECT_EQ(events[0].id.size(), 36u);
  const auto& e = events[1];
  EXPECT_EQ(e.direction, orchestrator::Direction::Incoming);
  EXPECT_EQ(e.source_language, "en");
  EXPECT_EQ(e.target_language, "zh");
  EXPECT_EQ(e.segment_id, "sess-1");
  EXPECT_EQ(e.translated_text, "");
  EXPECT_EQ(e.timings, orchestrator::Timings{});

  const auto message = next_translation();
  EXPECT_EQ(message.id, e.id);
  captioner->on_translated(message);
  const auto done = sink->take();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].phase, Phase::Tts);
  EXPECT_EQ(done[0].translated_text, "[zh] Good morning everyone.");
  EXPECT_EQ(done[0].timings.llm_ms, message.llm_ms);
  EXPECT_EQ(done[0].error, std::nullopt);
  // A translation updates the row but not its time, which stays that of the row's creation.
  EXPECT_EQ(done[0].at, e.at);
  EXPECT_EQ(llm->calls().at(0).source_hint, "en");
  // Still awaiting its definite utterance, so it stays stored.
  EXPECT_EQ(captioner->rows().count(e.id), 1u);
}

TEST_F(Fixture, RowCutBeforeItWasShownKeepsItsCreationTime) {
  // The first live row was created with the captioner, at 1'000'000. Moving the clocks now
  // separates its creation time from the moment of the cut; the row for "And" is created at the
  // cut and gets 2'000'000.
  wall = 2'000'000;
  clock->advance(5s);
  captioner->on_tail("Hello there. And");
  const auto events = sink->take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at, 1'000'000u);
  EXPECT_EQ(events[1].at, 2'000'000u);
  // This row was never shown as a partial, so the time of the cut stands in as its first display.
  EXPECT_EQ(captioner->rows().at(events[0].id).first_partial, clock->get());
}

TEST_F(Fixture, LiveRowWaitsAndStaysQuiet) {
  // A sentence at the very end of the tail is not cut until more text follows it. Repeating the
  // same text, even with a leading space, emits nothing.
  captioner->on_tail("Thanks.");
  captioner->on_tail("Thanks.");
  captioner->on_tail(" Thanks.");
  EXPECT_EQ(shown(sink->take()), (std::vector<std::pair<Phase, std::string>>{{Phase::Partial, "Thanks."}}));
  // A tail of marks and spaces alone keeps the previous text.
  captioner->on_tail(" ，. ");
  EXPECT_TRUE(sink->take().empty());
  EXPECT_EQ(captioner->live().text, "Thanks.");
}

TEST_F(Fixture, LongTailIsCutAtAClauseWithMoreThanFourWordsBefore) {
  // Both tails have fourteen words. Here the comma comes after the fifth word and the cut is made;
  // below it comes after the fourth, and the whole tail stays live.
  captioner->on_tail("one two three four five, six seven eight nine ten eleven twelve thirteen fourteen");
  EXPECT_EQ(shown(sink->take()), (std::vector<std::pair<Phase, std::string>>{
                                     {Phase::Asr, "one two three four five,"},
                                     {Phase::Partial, "six seven eight nine ten eleven twelve thirteen fourteen"}}));

  Harness four;
  four.captioner->on_tail("one two three four, five six seven eight nine ten eleven twelve thirteen fourteen");
  const auto events = four.sink->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].phase, Phase::Partial);
}

TEST_F(Fixture, DefiniteReTextsRowsWhoseWordCountsLineUp) {
  struct Case {
    const char* partial;
    const char* definite;
    std::vector<std::string> want;  // row texts after the definite utterance
    std::size_t events;
  };
  // Rows and sentences are matched by running word counts. In the first case the rows end at words
  // 2 and 5 and so do the sentences, so both take the new text. In the second case the text is
  // identical and no event is sent. In the last, rows end at 10 and 14 and sentences at 13 and 14:
  // the first is three off, while the second matches and becomes "N.".
  const Case cases[] = {
      {"hello there. how are you. x", "Hello there. How are you?", {"Hello there.", "How are you?"}, 2},
      {"hello there. how are you. x", "hello there. how are you.", {"hello there.", "how are you."}, 0},
      // The first row would end two words late (tolerance 1).
      {"Hello there how. are you. x", "Hello there. How are you?", {"Hello there how.", "are you."}, 0},
      // A boundary three words from the end of a ten-word row (tolerance 2).
      // A boundary three words past the end of a ten-word row (tolerance 2) leaves that row alone;
      // the next row still lines up.
      {"a b c d e f g h i j. k l m n. x", "A b c d e f g h i j k l m. N.", {"a b c d e f g h i j.", "N."}, 1},
  };
  for (const auto& c : cases) {
    // A new captioner for each case, as rows and recent utterances would otherwise carry over into
    // the next.
    Harness f;
    // The trailing x is needed: a sentence at the end of the tail would stay live, and only one
    // row would be cut.
    f.captioner->on_tail(c.partial);
    auto cut = f.sink->take();
    std::vector<std::string> ids;
    for (const auto& e : cut)
      if (e.phase == Phase::Asr) ids.push_back(e.id);
    ASSERT_EQ(ids.size(), 2u) << c.partial;
    f.captioner->on_definite({c.definite, 100, 2000});
    const auto after = f.sink->take();
    std::size_t retexted = 0;
    for (const auto& e : after) retexted += e.phase == Phase::Asr ? 1 : 0;
    EXPECT_EQ(retexted, c.events) << c.definite;
    for (std::size_t j = 0; j < 2; ++j) EXPECT_EQ(f.captioner->rows().at(ids[j]).text, c.want[j]) << c.definite;
    EXPECT_TRUE(f.captioner->pending().empty());
    EXPECT_EQ(f.captioner->recent_definites().front(), c.definite);
    // Rows leave the store once translated, now that they are out of `pending`.
    f.deliver(2);
    EXPECT_TRUE(f.captioner->rows().empty()) << c.definite;
  }
}

TEST_F(Fixture, DefiniteBeyondTheRowsTurnsLiveTextOrLeftoversIntoRows) {
  // No leftover sentence: the live text becomes a row.
  captioner->on_tail("Good morning. all of you");
  sink->take();
  // The utterance has five words and no sentence marks, and the cut row covers two of them. No
  // separate sentence is left for the other three, so the live text "all of you" supplies the row.
  captioner->on_definite({"Good morning all of you", std::nullopt, std::nullopt});
  auto events = sink->take();
  ASSERT_EQ(shown(events), (std::vector<std::pair<Phase, std::string>>{{Phase::Asr, "all of you"}}));
  EXPECT_TRUE(captioner->pending().empty());
  EXPECT_TRUE(captioner->live().text.empty());

  // Leftover sentences each become a row; the live text is dropped.
  captioner->on_tail("We start. more words here");
  sink->take();
  // "We start." equals the row already cut, so it sends no event; the two sentences after it have
  // no row yet.
  captioner->on_definite({"We start. First item. Second item.", std::nullopt, std::nullopt});
  events = sink->take();
  EXPECT_EQ(shown(events),
            (std::vector<std::pair<Phase, std::string>>{{Phase::Asr, "First item."}, {Phase::Asr, "Second item."}}));
  EXPECT_TRUE(captioner->live().text.empty());
  // A blank utterance changes nothing.
  captioner->on_definite({"  ", std::nullopt, std::nullopt});
  EXPECT_EQ(captioner->recent_definites().size(), 2u);
}

TEST_F(Fixture, LeftoverSentenceTakesTheLiveRowsId) {
  captioner->on_tail("so um");
  const std::string live_id = captioner->live().id;
  sink->take();
  captioner->on_definite({"So.", std::nullopt, std::nullopt});
  // "So." is one leftover sentence: it becomes the row, and the live text goes.
  const auto events = sink->take();
  EXPECT_EQ(shown(events), (std::vector<std::pair<Phase, std::string>>{{Phase::Asr, "So."}}));
  EXPECT_EQ(events.at(0).id, live_id);
  // The live row moves on to a new id, so the next tail cannot overwrite the row that took the old
  // one.
  EXPECT_NE(captioner->live().id, live_id);
  EXPECT_TRUE(captioner->live().text.empty());
}

TEST_F(Fixture, RecentDefinitesKeepTheNewestFive) {
  for (int i = 0; i < 7; ++i) captioner->on_definite({"d" + std::to_string(i), std::nullopt, std::nullopt});
  // Newest first, so "d0" and "d1" have fallen off the back.
  EXPECT_EQ(captioner->recent_definites(), (std::deque<std::string>{"d6", "d5", "d4", "d3", "d2"}));
  // Each utterance had no row and became one, so seven translations are under way; all of them are
  // collected here.
  deliver(7);
}

TEST_F(Fixture, FailedTranslationShowsTheErrorAndHistoryKeepsThree) {
  llm->set_reply([](const test_support::FakeLlm::TranslateCall& call) -> std::string {
    if (call.text == "bad one.") throw OvError::other("model down");
    return "T:" + call.text;
  });
  diagnostics::testing::CaptureLog log;
  // Timings are counted from the stream start, two seconds ago. The row is cut before it was ever
  // shown, so first_partial and cut are both 2000, and the 500 ms advance before delivery makes
  // translated 2500.
  captioner->set_stream_start(clock->get() - 2s);
  captioner->on_tail("bad one. x");
  clock->advance(500ms);
  deliver(1);
  EXPECT_TRUE(log.contains("asr caption translation failed: "));
  EXPECT_TRUE(log.contains("Incoming session=sess-1 asr_caption_timing first_partial=2000 cut=2000 translated=2500"));
  auto events = sink->take();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().phase, Phase::Tts);
  EXPECT_EQ(events.back().translated_text, "");
  ASSERT_TRUE(events.back().error.has_value());
  EXPECT_NE(events.back().error->find("model down"), std::string::npos);
  // A failed translation must not become context for later ones, so no pair is stored.
  EXPECT_TRUE(captioner->history().empty());

  // Each tail repeats the earlier sentences and adds one, and only the new sentence is cut.
  // Delivering after each tail puts its pair into the history before the next cut copies it. Four
  // translations succeed and three are kept, so "one." drops out.
  for (const char* text : {"bad one. one. x", "bad one. one. two. x", "bad one. one. two. three. x",
                           "bad one. one. two. three. four. x"}) {
    captioner->on_tail(text);
    deliver(1);
  }
  EXPECT_EQ(captioner->history(),
            (std::deque<provider::HistoryPair>{{"two.", "T:two."}, {"three.", "T:three."}, {"four.", "T:four."}}));
  // Each translation saw the history as it stood at its cut.
  EXPECT_EQ(llm->calls().back().history,
            (std::vector<provider::HistoryPair>{{"one.", "T:one."}, {"two.", "T:two."}, {"three.", "T:three."}}));
}

TEST_F(Fixture, FlushCutsTheLiveTextAndLateResultsAreDropped) {
  captioner->on_tail("almost done");
  sink->take();
  // Flushing cuts the live text even without a sentence end and settles the pending rows, since no
  // definite utterance is awaited after it.
  captioner->flush();
  EXPECT_EQ(shown(sink->take()), (std::vector<std::pair<Phase, std::string>>{{Phase::Asr, "almost done"}}));
  EXPECT_TRUE(captioner->pending().empty());
  // Out of `pending` already, so the row goes as soon as its translation is shown.
  deliver(1);
  EXPECT_EQ(sink->take().size(), 1u);
  EXPECT_TRUE(captioner->rows().empty());
  // An id without a stored row is ignored: no event is sent and nothing fails.
  captioner->on_translated(Translated{std::string("late"), "no-such-row", 5});
  EXPECT_TRUE(sink->take().empty());
  // Flushing an empty live row does nothing.
  captioner->flush();
  EXPECT_TRUE(sink->take().empty());
}

TEST_F(Fixture, SessionsEndingInAFlushLeaveNoRows) {
  for (int i = 0; i < 50; ++i) {
    captioner->on_tail(fmt::format("Sentence {}. and more", i));
    deliver(1);  // translated while still pending
    // The first row is translated but still pending, so its translation could not remove it and
    // the flush has to. The row the flush itself cuts goes later, with the delivery below. If
    // either path kept its row, the store would grow with each round.
    captioner->flush();
    deliver(1);
  }
  EXPECT_TRUE(captioner->rows().empty()) << captioner->rows().size() << " rows kept";
}

}  // namespace
}  // namespace pipeline::asr_captions
