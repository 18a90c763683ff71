/*
 * Checks UTF-8 repair, validation, decoding and trimming on byte strings that are whole, cut
 * short, overlong or out of range.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

namespace {

using namespace text::utf8;

TEST(Utf8, LossyRepairReplacesEachMaximalInvalidSubpart) {
  // U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  // Some literals are split because a hex escape takes in every hex digit that follows: "\xFFb"
  // would be read as one escape.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC3", r},  // cut short
      {"\xE4\xB8"
       "x",
       r + "x"},                            // a cut three-byte sequence is one unit
      {"\xC0\xAF", r + r},                  // overlong
      {"\xED\xA0\x80", r + r + r},          // surrogate: lead rejected, then lone continuations
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xF0\x9F\x8E\xA7!", "\xF0\x9F\x8E\xA7!"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lossy(c.in), c.out) << c.in;
    // Text is valid exactly when repair leaves it unchanged.
    EXPECT_EQ(is_valid(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf8, DecodeGivesTheCodePointAndLength) {
  EXPECT_EQ(decode_at("\xE4\xB8\xAD", 0).code_point, U'\u4E2D');
  EXPECT_EQ(decode_at("\xE4\xB8\xAD", 0).length, 3u);
  EXPECT_EQ(decode_at("a\xF0\x9F\x8E\xA7", 1).code_point, U'\U0001F3A7');
  const auto bad = decode_at("\xE4\xB8", 0);
  EXPECT_FALSE(bad.valid);
  // The length covers both bytes of the cut sequence.
  EXPECT_EQ(bad.length, 2u);
}

TEST(Utf8, TrimStopsAtInvalidBytes) {
  const auto space = [](char32_t c) { return is_white_space(c); };
  // The leading bytes are U+3000 and the trailing ones U+00A0, so trimming isn't limited to ASCII.
  EXPECT_EQ(trim_if("\xE3\x80\x80 a b\xC2\xA0\n", space), "a b");
  EXPECT_EQ(trim_if(" \xFF a \xFF ", space), "\xFF a \xFF");
  EXPECT_EQ(trim_if("   ", space), "");
}

}  // namespace
