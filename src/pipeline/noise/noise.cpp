#include "pipeline/noise/noise.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace pipeline::noise {

namespace {

constexpr std::array<char32_t, 35> kTrimSet = {
    U' ',      U'\t',     U'\n',     U'\r',                                   // white space
    U'.',      U',',      U'!',      U'?',      U';',      U':',              // ASCII punctuation
    U'\u3002', U'\uFF0C', U'\u3001',                                          // 。，、
    U'\uFF01', U'\uFF1F', U'\uFF1B', U'\uFF1A',                               // ！？；：
    U'\u2014', U'\u2026',                                                     // — …
    U'"',      U'\'',                                                         // ASCII quotes
    U'\u201C', U'\u201D', U'\u2018', U'\u2019',                               // curly quotes
    U'(',      U')',      U'[',      U']',      U'{',      U'}',              // ASCII brackets
    U'\uFF08', U'\uFF09',                                                     // （）
    U'\u3010', U'\u3011',                                                     // 【】
};

bool in_trim_set(char32_t c) { return std::find(kTrimSet.begin(), kTrimSet.end(), c) != kTrimSet.end(); }

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes the character at text[i]; an invalid sequence decodes as U+FFFD, one byte long, which is
// never in the trim set.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(text[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  len = 1;
  if (n == 1) return b;
  if (n == 0 || i + n > text.size()) return 0xFFFD;
  char32_t c = b & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) {
    const auto cb = static_cast<unsigned char>(text[i + k]);
    if (!continuation(cb)) return 0xFFFD;
    c = (c << 6) | (cb & 0x3F);
  }
  len = n;
  return c;
}

}  // namespace

std::string_view trim_outer_punct(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    if (!in_trim_set(decode_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && continuation(static_cast<unsigned char>(text[start]))) --start;
    std::size_t len = 0;
    const char32_t c = decode_at(text, start, len);
    if (start + len != end || !in_trim_set(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_noise(std::string_view text) {
  static constexpr std::string_view kNoise[] = {
      "\u54B3\u54B3\u54B3", "\u54B3\u54B3", "\u54B3", "\u5443", "\u54CE", "\u5509", "\u54FC",
  };
  const std::string_view trimmed = trim_outer_punct(text);
  return std::find(std::begin(kNoise), std::end(kNoise), trimmed) != std::end(kNoise);
}

}  // namespace pipeline::noise
