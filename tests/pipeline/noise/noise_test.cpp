/*
 * Tests a trim that strips punctuation and blanks from both ends of a text, and a check that flags
 * short coughing or sighing sounds as noise. One table drives both, pairing each input with its
 * trimmed text and verdict.
 */
#include "pipeline/noise/noise.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using pipeline::noise::is_noise;
using pipeline::noise::trim_outer_punct;

TEST(Noise, TrimAndFilter) {
  struct Case {
    const char* input;
    const char* trimmed;
    bool noise;
  };
  // Three repeats of the cough count as noise but four do not, and a text that trims to nothing is
  // not noise.
  const Case cases[] = {
      {"咳。", "咳", true},
      {"（咳咳）", "咳咳", true},
      {"咳咳咳", "咳咳咳", true},
      {" \t【呃】…\r\n", "呃", true},
      {"“哎！”", "哎", true},
      {"唉", "唉", true},
      {"{哼};", "哼", true},
      {"咳咳咳咳", "咳咳咳咳", false},
      {"咳 咳", "咳 咳", false},
      {"\u3000咳", "\u3000咳", false},  // the ideographic space is not trimmed
      {"\u00A0咳", "\u00A0咳", false},  // nor is a no-break space
      {"嗯", "嗯", false},
      {"啊。", "啊", false},
      {"uh", "uh", false},
      {"…", "", false},
      {"", "", false},
      {"“Hello, world!”", "Hello, world", false},
      {"--咳--", "--咳--", false},  // hyphen-minus is not in the set
      {"——咳——", "咳", true},
      {"'咳'", "咳", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(trim_outer_punct(c.input)), c.trimmed) << c.input;
    EXPECT_EQ(is_noise(c.input), c.noise) << c.input;
  }
}

TEST(Noise, TrimReturnsAViewIntoTheInput) {
  const std::string text = "（咳）";
  const std::string_view trimmed = trim_outer_punct(text);
  // The opening bracket takes three bytes in UTF-8, so the view starts at offset 3.
  EXPECT_EQ(trimmed.data(), text.data() + 3);
  EXPECT_EQ(trimmed.size(), 3u);
}

TEST(Noise, InvalidBytesStopTheTrim) {
  // Broken bytes at either end stop the trim, so even the full stop before the final 0xFF byte
  // stays.
  EXPECT_EQ(trim_outer_punct(std::string_view("\xE3\x80 x .\xFF", 7)), std::string_view("\xE3\x80 x .\xFF", 7));
  EXPECT_EQ(trim_outer_punct(std::string_view(".\x80咳\x80.", 7)), std::string_view("\x80咳\x80", 5));
}

}  // namespace
