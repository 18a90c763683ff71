/*
 * Pins down the text that translation_system_prompt returns. The plain prompt is compared byte for
 * byte with a reference file, while the optional hint and background are checked through
 * sections(), which cuts out the part between two fixed phrases. Rewording either phrase in the
 * prompt therefore means changing the constant here as well.
 */
#include "pipeline/prompts/prompts.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

using pipeline::prompts::translation_system_prompt;

constexpr std::string_view kOpening = " with no scaffolding.\n\n";
constexpr std::string_view kEarlier = "Earlier exchanges from this conversation";

// Binary mode keeps the line breaks as they are on disk. A file that cannot be opened gives an
// empty string, so the comparison fails instead of throwing.
std::string golden() {
  std::ifstream in(OV_SOURCE_DIR "/tests/pipeline/prompts/english_plain.txt", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What the prompt holds between the first paragraph and the paragraph on earlier exchanges.
std::string sections(const std::string& prompt) {
  const auto from = prompt.find(kOpening);
  const auto to = prompt.find(kEarlier);
  // A lost marker must not look like an empty section, which several cases expect, so it gives a
  // text that no case expects.
  if (from == std::string::npos || to == std::string::npos) return "<missing>";
  return prompt.substr(from + kOpening.size(), to - from - kOpening.size());
}

TEST(TranslationPrompt, PlainPromptMatchesTheReferenceText) {
  const std::string prompt = translation_system_prompt("English", std::nullopt, std::nullopt);
  EXPECT_EQ(prompt, golden());
  EXPECT_NE(prompt.back(), '\n');
}

TEST(TranslationPrompt, TargetIsInsertedEightTimesUnchanged) {
  const std::string prompt = translation_system_prompt(" Zq-lang\n", std::nullopt, std::nullopt);
  std::size_t count = 0;
  // The search includes the blank and the line break around the name, so a trimmed copy of the
  // target would not be counted.
  for (auto at = prompt.find(" Zq-lang\n"); at != std::string::npos; at = prompt.find(" Zq-lang\n", at + 1)) ++count;
  EXPECT_EQ(count, 8u);
}

TEST(TranslationPrompt, OptionalSections) {
  const std::string bg_intro =
      "Background for this conversation, supplied by the user — use it to disambiguate jargon, leave domain proper "
      "nouns unchanged, and pick the right register. It may include a glossary of preferred term renderings; when a "
      "listed term appears, translate it exactly as specified. Do NOT translate or echo this background block itself; "
      "it is instructions, not content to render.";
  struct Case {
    const char* name;
    std::optional<std::string_view> hint;
    std::optional<std::string_view> background;
    std::string expected;
  };
  // The hint sentence ends in a blank without a line break, so a background that follows starts on
  // the same line.
  const Case cases[] = {
      {"none", std::nullopt, std::nullopt, ""},
      {"empty hint", "", std::nullopt, ""},
      {"hint is not trimmed", " Chinese ", std::nullopt,
       "The input is typically in  Chinese , possibly mixed with English. "},
      {"blank background", std::nullopt, " \t\n\u3000\u00A0\u2028 ", ""},
      {"background trimmed, inner breaks kept", std::nullopt, "\n  glossary:\n  GPU = 显卡\n\u3000",
       bg_intro + "\n---\nglossary:\n  GPU = 显卡\n---\n\n"},
      {"hint runs into background on the same line", "Chinese", "terms",
       "The input is typically in Chinese, possibly mixed with English. " + bg_intro + "\n---\nterms\n---\n\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sections(translation_system_prompt("English", c.hint, c.background)), c.expected) << c.name;
  }
}

}  // namespace
