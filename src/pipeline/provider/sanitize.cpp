#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "pipeline/provider/provider.hpp"

namespace pipeline::provider {

namespace {

// Decodes the character starting at s[i] (valid or not, at least one byte). Returns its length.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + len > s.size()) len = 1;
  if (len == 1) {
    cp = b < 0x80 ? b : 0xFFFD;
    return 1;
  }
  cp = b & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  return len;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    std::size_t len = decode_at(s, i, cp);
    if (!is_white_space(cp)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim(std::string_view s) {
  s = trim_start(s);
  // Scan forward, remembering where the last non-white character ends, so no cut falls inside one.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t len = decode_at(s, i, cp);
    i += len;
    if (!is_white_space(cp)) end = i;
  }
  return s.substr(0, end);
}

constexpr std::string_view kOpen = "<think";
constexpr std::string_view kClose = "</think";

}  // namespace

std::string sanitize_llm_output(std::string_view reply) {
  std::string_view text = trim(reply);

  // A leading reasoning block goes together with its content.
  if (text.starts_with(kOpen)) {
    if (auto close = text.find(kClose); close != std::string_view::npos) {
      if (auto gt = text.find('>', close); gt != std::string_view::npos) text = trim_start(text.substr(gt + 1));
    }
  }

  // Any other tag loses only itself; the words around and between tags stay as they stood.
  std::string out;
  for (;;) {
    const auto open = text.find(kOpen);
    const auto close = text.find(kClose);
    const auto tag = std::min(open, close);
    if (tag == std::string_view::npos) {
      out.append(text);
      break;
    }
    out.append(text.substr(0, tag));
    const auto gt = text.find('>', tag);
    if (gt == std::string_view::npos) break;  // an unterminated tag cuts the reply here
    text = text.substr(gt + 1);
  }
  return std::string(trim(out));
}

}  // namespace pipeline::provider
