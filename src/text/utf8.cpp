/*
 * Decodes UTF-8 one sequence at a time, with validation, repair and counting built as loops over
 * decode_at(). Each step takes at least one byte, even for invalid input, so the loops always
 * finish.
 */
#include "text/utf8.hpp"

namespace text::utf8 {

Decoded decode_at(std::string_view s, std::size_t i) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return {c, 1, true};

  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range allowed for the second byte
  char32_t cp = 0;
  // 0xC0 and 0xC1 could only begin overlong forms, so they fall to the invalid branch.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return {0xFFFD, 1, false};
  }
  std::size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    const unsigned char b = byte(i + k);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 through 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // A bad byte or the end of the text stops early. For E2 82 41, k is 2, leaving 41 to be decoded
  // next.
  if (k < len) return {0xFFFD, k, false};
  return {cp, len, true};
}

bool is_valid(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    const auto d = decode_at(s, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::string to_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto d = decode_at(s, i);
    if (d.valid) {
      out.append(s.substr(i, d.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += d.length;
  }
  return out;
}

std::size_t char_count(std::string_view s) noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decode_at(s, i).length) ++n;
  return n;
}

}  // namespace text::utf8
