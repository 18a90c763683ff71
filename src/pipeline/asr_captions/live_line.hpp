#pragma once
// The rolling live line of the meeting side: the words of earlier recognition sessions followed
// by the latest partial of the current one, kept to its last 2000 characters.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/webview/app.hpp"

namespace pipeline::asr_captions {

inline constexpr std::size_t kLiveLineChars = 2000;

// committed and tail joined, cut at a word boundary to at most kLiveLineChars characters.
std::string rolling(std::string_view committed, std::string_view tail);

// Sends "caption-live" {generation, direction "incoming", text} to every window; an empty text
// means there is no live line. Failures are dropped.
void emit_live(const platform::webview::AppHandle& app, std::uint64_t generation, const std::string& text);

}  // namespace pipeline::asr_captions
