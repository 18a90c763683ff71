#include "pipeline/captions/soniox_rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pipeline::captions {
namespace {

using providers::soniox::SonioxResponse;
using providers::soniox::SonioxToken;

// Records what the row state was asked to show.
struct FakeRows {
  std::string source;
  std::string translated;
  std::vector<std::pair<std::string, std::string>> closed;
  void set_source(std::string_view t) { source = t; }
  void set_translated(std::string_view t) { translated = t; }
  bool has_text() const { return !source.empty() || !translated.empty(); }
  // Keeps the texts as they stood at closing, then empties them so that later checks see only the
  // next row.
  void close_row() {
    closed.emplace_back(source, translated);
    source.clear();
    translated.clear();
  }
};

SonioxToken spoken(std::string text, bool final = true) { return {std::move(text), final, std::nullopt}; }
SonioxToken translation(std::string text, bool final = true) { return {std::move(text), final, "translation"}; }

struct Rows : ::testing::Test {
  FakeRows rows;
  RowText source;
  RowText translated;
  std::optional<Instant> mark;
  Instant now{};
  // Each call is one response, which matters because partial text lasts only until the next one.
  void respond(std::vector<SonioxToken> tokens) {
    SonioxResponse r;
    r.tokens = std::move(tokens);
    apply_tokens(rows, r, source, translated, mark, now);
  }
};

TEST_F(Rows, PartialsLastOneResponseButTheScreenKeepsThem) {
  respond({spoken("Hello")});
  respond({spoken(" world", false)});
  EXPECT_EQ(rows.source, "Hello world");
  respond({translation("Bonjour")});
  EXPECT_EQ(rows.source, "Hello world");
  // The stored text has lost the partial, but a response without spoken tokens does not redraw the
  // source.
  EXPECT_EQ(source.display(), "Hello");
  EXPECT_EQ(rows.translated, "Bonjour");
}

TEST_F(Rows, TheFirstWordAfterAnEndMarkerStartsTheNextRow) {
  respond({spoken("Hi"), spoken("<end>")});
  ASSERT_TRUE(mark);
  // Order within the response counts: "Salut" still joins the marked row, then "Next" closes it
  // and opens another.
  respond({translation("Salut"), spoken("Next")});
  ASSERT_EQ(rows.closed.size(), 1u);
  EXPECT_EQ(rows.closed[0], (std::pair<std::string, std::string>{"Hi", "Salut"}));
  EXPECT_EQ(rows.source, "Next");
  EXPECT_FALSE(mark);
}

TEST_F(Rows, MarkersWithoutSpokenTextOrFromTheTranslationSetNoMark) {
  respond({spoken("<end>")});
  EXPECT_FALSE(mark);
  respond({spoken("Hi"), translation("<end>")});
  EXPECT_FALSE(mark);
  EXPECT_EQ(rows.source, "Hi");
  EXPECT_EQ(rows.translated, "");  // the marker is no translated text
}

TEST_F(Rows, ClosingAtTheDeadlineShowsBothTextsOnceAndEmptiesThem) {
  respond({spoken("Hi"), spoken(" there", false), spoken("<fin>")});
  respond({translation("Salut")});
  close_soniox_row(rows, source, translated, mark);
  ASSERT_EQ(rows.closed.size(), 1u);
  EXPECT_EQ(rows.closed[0].first, "Hi");  // the partial went with the response that followed
  EXPECT_TRUE(source.blank() && translated.blank());
  // Both texts are blank by now, so closing again records nothing.
  close_soniox_row(rows, source, translated, mark);
  EXPECT_EQ(rows.closed.size(), 1u);
}

}  // namespace
}  // namespace pipeline::captions
