#pragma once
// The system prompt of every chat translation request.

#include <optional>
#include <string>
#include <string_view>

namespace pipeline::prompts {

// Sets the model up as a live interpreter into `target`. A non-empty source hint names the
// language the speech is usually in; a background that is not blank (the user's notes, for
// example a glossary) is inserted, trimmed, as a fenced block.
std::string translation_system_prompt(std::string_view target, std::optional<std::string_view> source_hint,
                                      std::optional<std::string_view> background);

}  // namespace pipeline::prompts
