#pragma once
// A small stand-in for the system's natural-language recogniser: decoding a text the way the
// platform builds its strings, and one guess of the text's dominant language.
//
// The guess is deterministic and needs no model. Letters are sorted by script; a Han character
// weighs as much as a Latin word, since a Chinese word is one or two characters. Kana make a text
// Japanese, Hangul Korean; Han alone is Chinese, traditional when traditional-only forms outnumber
// simplified-only ones. Latin text is told apart by its common function words.

#include <optional>
#include <string>
#include <string_view>

namespace platform::language {

// The code points of a UTF-8 text, or nullopt when it is not valid UTF-8 (overlong forms,
// surrogates and values above U+10FFFF included).
std::optional<std::u32string> decode_utf8(std::string_view bytes);

// The dominant language as a tag ("en", "fr", "de", "es", "it", "pt", "nl", "zh-Hans", "zh-Hant",
// "ja", "ko", "ru", "ar", "he", "el", "th", "hi"), or nullopt when the text holds no letters.
std::optional<std::string> dominant_language(std::u32string_view text);

}  // namespace platform::language
