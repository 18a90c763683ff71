#pragma once
// UTF-8 as the services, the native layer and the log need it: strict decoding (no overlong forms,
// no surrogates, nothing past U+10FFFF), validation, and the lossy repair that replaces each
// maximal invalid subpart with one U+FFFD, so a bad byte never swallows the good text after it.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace text::utf8 {

struct Decoded {
  char32_t code_point;  // U+FFFD when !valid
  std::size_t length;   // bytes taken; for an invalid sequence, its maximal valid prefix (at least 1)
  bool valid;
};

// The character starting at s[i] (i < s.size()).
Decoded decode_at(std::string_view s, std::size_t i) noexcept;

bool is_valid(std::string_view s) noexcept;

// Characters in the text as the services and the log count them: code points, an invalid
// sequence counting as one.
std::size_t char_count(std::string_view s) noexcept;

std::string to_lossy(std::string_view s);
inline std::string to_lossy(std::span<const unsigned char> bytes) {
  return to_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The text without the characters at either end for which `drop(code_point)` holds. Trimming stops
// at an invalid sequence, which is never dropped.
template <class Pred>
std::string_view trim_if(std::string_view s, Pred drop) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto d = decode_at(s, begin);
    if (!d.valid || !drop(d.code_point)) break;
    begin += d.length;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the lead byte of the last character.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto d = decode_at(s, start);
    if (!d.valid || start + d.length != end || !drop(d.code_point)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// Unicode White_Space.
constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace text::utf8
