/*
 * Checks the text rules that split recognised speech into sentences and clauses, and TailTracker,
 * which works out the part of a growing partial that is not settled yet. The trackers are used in
 * a fixed order: update() with the whole text so far, settle() with a finished sentence, then
 * update() again with a text whose start may have been rewritten.
 */
#include "pipeline/asr_captions/text_rules.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace pipeline::asr_captions {
namespace {

using namespace std::chrono_literals;

TEST(WordCount, SpacedWordsAndHalfTheCjkCharacters) {
  // A run of letters or digits counts as one word, and an apostrophe or a stop splits it, so
  // "it's" gives 2. CJK characters, Hangul included, count half and are rounded up: three give 2,
  // seven give 4.
  const std::pair<const char*, std::size_t> cases[] = {
      {"", 0},       {"Hello, world", 2}, {"it's", 2},   {"U.S.", 2},           {"你好世界", 2},
      {"你好世", 2}, {"abc你好", 2},      {"3.5 km", 3}, {"안녕하세요", 3},     {"Привет мир", 2},
      {"x²", 1},     {"你", 1},           {"— ! ?", 0},  {"日本語テキスト", 4},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(word_count(text), want) << text;
}

TEST(SentenceEnds, StopsNeedSpaceAndTextFullWidthMarksNeedAnyCharacter) {
  // The results are byte offsets just past the mark. In "Wait... what" only the last of the three
  // stops is followed by a space and text, which gives 7. "你好。" is three characters of three bytes
  // each, which gives 9.
  const std::pair<const char*, std::vector<std::size_t>> cases[] = {
      {"Wait... what", {7}}, {"Hi.", {}}, {"Hi. ", {}}, {"你好。世界", {9}}, {"A. B. C", {2, 5}},
      {"End.\n\nNext", {4}}, {"x.y", {}}, {"好！", {}}, {"好！ ", {6}},      {"Why? Because! Ok", {4, 13}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(sentence_ends(text), want) << text;
}

TEST(ClauseEnd, LongTextsOnlyAndMoreThanFourWordsBefore) {
  EXPECT_EQ(clause_end(""), std::nullopt);
  // 13 words with a comma after the sixth: too short to split.
  EXPECT_EQ(clause_end("one two three four five six, seven eight nine ten eleven twelve thirteen"), std::nullopt);
  const std::string fourteen = "one two three, four five six, seven eight nine ten eleven twelve thirteen fourteen";
  // The first comma follows only three words and is passed over. The second follows six, and
  // adding 4 steps over "six," to land just past it.
  EXPECT_EQ(clause_end(fourteen), fourteen.find("six,") + 4);
  // A comma needs a space and then text; a full-width comma needs any character after it.
  EXPECT_EQ(clause_end("one two three four five,six seven eight nine ten eleven twelve thirteen fourteen"),
            std::nullopt);
  // Fifteen characters count as 8 words, enough before the comma, and both halves together make
  // 15, enough for the text to be split.
  const std::string half = "一二三四五六七八九十一二三四五";
  EXPECT_EQ(clause_end(half + "，" + half), (half + "，").size());
}

TEST(JoinSentences, SpaceOnlyBetweenNonCjkNeighbours) {
  // An empty piece is not skipped: "a", "" and "b" are joined with a space on either side of it,
  // which gives two in a row.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{}, ""},
      {{"a"}, "a"},
      {{"Hello", "world"}, "Hello world"},
      {{"你好", "world"}, "你好world"},
      {{"Hello", "世界"}, "Hello世界"},
      {{"a", "", "b"}, "a  b"},
  };
  for (const auto& [pieces, want] : cases) EXPECT_EQ(join_sentences(pieces), want);
}

TEST(StripLead, DropsSpaceAndPauseMarksOnly) {
  // Stripping stops at the first character that is not a space or pause mark, so "!" and "—" stay,
  // along with what follows them.
  const std::pair<const char*, const char*> cases[] = {
      {" ,. 你好", "你好"}, {"，。", ""}, {"!Hi", "!Hi"}, {"、；： —x", "—x"}, {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(strip_lead(text), want) << text;
}

TEST(StreamMs, SignedWholeMilliseconds) {
  const Instant now{std::chrono::seconds(100)};
  // A time in the past gives a positive number and one in the future a negative one. Parts of a
  // millisecond are cut off, not rounded, so 999 µs gives "0".
  EXPECT_EQ(stream_ms(now - 1500ms, now), "1500");
  EXPECT_EQ(stream_ms(now + 20ms, now), "-20");
  EXPECT_EQ(stream_ms(now - 999us, now), "0");
  EXPECT_EQ(stream_ms(std::nullopt, now), "none");
}

TEST(TailTracker, SettledTextLeavesTheTail) {
  TailTracker t;
  EXPECT_EQ(t.update("Hello there. How are"), "Hello there. How are");
  t.settle("Hello there.");
  EXPECT_EQ(t.tail(), "How are");
  // The recogniser repeats the whole text each time, so the settled sentence has to be taken off
  // again at every update.
  EXPECT_EQ(t.update("Hello there. How are you"), "How are you");
  EXPECT_EQ(t.settled_prefix(), "Hello there.");
}

TEST(TailTracker, RewrittenStartWithTwoWordsFallsBackToCharacterCount) {
  TailTracker t;
  t.update("Hello there. How are");
  t.settle("Hello there.");
  // "Hello there." has 12 characters. The first 12 of the new text are "Hello, there", so the tail
  // starts at the stop after them.
  EXPECT_EQ(t.update("Hello, there. How are you"), ". How are you");
  EXPECT_EQ(t.settled_prefix(), "Hello, there");
}

TEST(TailTracker, RewrittenStartWithThreeWordsFindsTheAnchor) {
  TailTracker t;
  t.update("we will meet tomorrow. and");
  t.settle("we will meet tomorrow.");
  // The capital letter means the old start no longer matches exactly, but its last three words do.
  // The tail begins after them and their stop.
  EXPECT_EQ(t.update("We will meet tomorrow. Then"), "Then");
}

TEST(TailTracker, AnchorTakesTheOccurrenceNearestTheOldEnd) {
  // The last three words "go go go" occur twice in each rewrite.
  TailTracker late;
  late.update("so go go go and go go go next");
  late.settle("so go go go and go go go");
  // The words end at characters 11 and 24 of the new text. The settled text was 24 long, so the
  // later place is taken.
  EXPECT_EQ(late.update("So go go go and go go go next"), "next");
  TailTracker early;
  early.update("one go go go");
  early.settle("one go go go");
  // The settled text was 12 long, and the first place where the words end is also 12, so the
  // repeats after it stay in the tail.
  EXPECT_EQ(early.update("One go go go go go go more"), "go go go more");
}

TEST(TailTracker, SettledTextNotYetShownWaitsForAPartial) {
  TailTracker t;
  t.update("Good morning");
  t.settle("Good morning everyone.");
  // The settled sentence reaches past what was shown, so nothing is left over.
  EXPECT_EQ(t.tail(), "");
  // Shown later: consumed up to the end of its occurrence.
  EXPECT_EQ(t.update("Good morning everyone. Today"), "Today");

  TailTracker u;
  u.update("Good morning");
  u.settle("Good morning everyone.");
  // Never shown as such: consumed by its character count after leading space.
  EXPECT_EQ(u.update("  Good morning, everyone today we"), "today we");

  u.reset();
  // After a reset the earlier settled text no longer takes anything off a new partial.
  EXPECT_EQ(u.update("fresh"), "fresh");
}

}  // namespace
}  // namespace pipeline::asr_captions
