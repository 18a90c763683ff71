/*
 * Holds the text rules the browser server applies to requests: tokens, query and cookie parsing,
 * origin and host checks, byte ranges, content types and the content security policy. The
 * functions keep no changing state between calls, so they can be used in any order. The small
 * helpers at the top do the splitting, trimming, decoding and number parsing for the public ones.
 * Malformed input is reported through an empty or fallback result; only a failure to get random
 * bytes throws.
 */
#include "platform/webview/browser/http_rules.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <stdexcept>
#include <vector>

namespace platform::webview::browser {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". A cut-off or non-hex escape
// fails the whole text. Plus stands for a space only in queries; in a path it is a literal
// character.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must exist: for "%4" i is 0 and the size 2, so 2 >= 2 refuses it, while "%41"
      // has size 3 and passes.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Keeps empty parts and returns at least one, even for empty text: "a;;b" gives "a", "" and "b".
// The parts are views into s and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = s.find(sep, start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// Accepts digits only, with no sign, space or trailing text, and fails on overflow. "12x" still
// writes 12 to out before returning false, so out counts only when the result is true.
bool parse_u64(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace

std::string random_token() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("no random bytes for the browser token");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // Each byte gives two digits, high half first, so 0xa7 becomes "a7" and the 32 bytes make 64
  // characters.
  std::string token;
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  return token;
}

bool same_secret(std::string_view a, std::string_view b) {
  // The length is not secret (every token has the same one); the contents are.
  if (a.size() != b.size()) return false;
  // Differences are collected over the full length instead of stopping at the first one, so the
  // time taken does not tell how many leading characters matched.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::map<std::string, std::string> query_params(std::string_view target) {
  std::map<std::string, std::string> params;
  auto q = target.find('?');
  if (q == std::string_view::npos) return params;
  std::string_view query = target.substr(q + 1);
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  for (std::string_view pair : split(query, '&')) {
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = percent_decode(pair.substr(0, eq), true);
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    // One bad escape discards all parameters, not just its own pair, so a caller never acts on
    // half a query.
    if (!key || !value) return {};
    // emplace keeps the first value of a repeated key: "a=1&a=2" gives 1. A pair without "=" is a
    // key with an empty value.
    params.emplace(std::move(*key), std::move(*value));
  }
  return params;
}

std::optional<std::string> decoded_path(std::string_view target) {
  // The cut comes before decoding, so an encoded "%3F" stays part of the path instead of starting
  // a query.
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  auto decoded = percent_decode(path, false);
  // An encoded NUL is refused because file calls taking C strings would end the path there.
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  return decoded;
}

std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
  for (std::string_view part : split(header, ';')) {
    part = trim(part);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    // The first cookie of that name wins, and only the first "=" separates, so "t=a=b" yields
    // "a=b" for t.
    if (trim(part.substr(0, eq)) == name) return std::string(trim(part.substr(eq + 1)));
  }
  return std::nullopt;
}

// Browsers share cookies between ports of one host, so the port in the name keeps two running
// instances from overwriting each other's token.
std::string token_cookie_name(std::uint16_t port) { return "ov_token_" + std::to_string(port); }

// A request without an Origin header passes; one that has it must match exactly, so the literal
// "null" is refused.
bool origin_allowed(std::optional<std::string_view> origin, std::string_view own_origin) {
  return !origin || *origin == own_origin;
}

bool host_allowed(std::string_view host, std::uint16_t port) { return host == "127.0.0.1:" + std::to_string(port); }

// Writes range, with both ends inclusive, only when it returns Partial. Whole means the header is
// not usable and the full file applies. For size 1000, "bytes=200-" gives 200 to 999, "bytes=-300"
// gives 700 to 999, and "bytes=1000-" is Unsatisfiable.
RangeResult parse_range(std::string_view header, std::uint64_t size, ByteRange& range) {
  header = trim(header);
  constexpr std::string_view kUnit = "bytes=";
  if (header.substr(0, kUnit.size()) != kUnit) return RangeResult::Whole;
  std::string_view spec = trim(header.substr(kUnit.size()));
  if (spec.find(',') != std::string_view::npos) return RangeResult::Whole;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeResult::Whole;
  std::string_view a = trim(spec.substr(0, dash));
  std::string_view b = trim(spec.substr(dash + 1));
  std::uint64_t first = 0, last = 0;
  if (a.empty()) {
    // A suffix: the last n bytes.
    if (!parse_u64(b, last)) return RangeResult::Whole;
    if (last == 0 || size == 0) return RangeResult::Unsatisfiable;
    // The min keeps the unsigned subtraction from wrapping: asking for the last 500 bytes of a
    // 100-byte file gives 0 to 99.
    range = {size - std::min(last, size), size - 1};
    return RangeResult::Partial;
  }
  if (!parse_u64(a, first)) return RangeResult::Whole;
  if (b.empty()) {
    last = size == 0 ? 0 : size - 1;
  } else if (!parse_u64(b, last) || last < first) {
    return RangeResult::Whole;
  }
  // Also catches an empty file, as any first is >= 0, so size - 1 below cannot wrap. A last beyond
  // the end is cut back to the final byte.
  if (first >= size) return RangeResult::Unsatisfiable;
  range = {first, std::min(last, size - 1)};
  return RangeResult::Partial;
}

std::string_view content_type_for(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".wav", "audio/wav"},
      {".m4a", "audio/mp4"},
      {".mp4", "audio/mp4"},
      {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},
      {".txt", "text/plain; charset=utf-8"},
      {".srt", "text/plain; charset=utf-8"},
  };
  auto dot = name.rfind('.');
  auto slash = name.rfind('/');
  // The dot must come after the last slash, or a dotted folder name such as "v1.js/readme" would
  // lend its ending to a file that has none.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(name.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [suffix, type] : kTypes) {
      if (ext == suffix) return type;
    }
  }
  return "application/octet-stream";
}

// Lets the page open its socket by adding ws_origin to connect-src. Without that directive
// browsers fall back to default-src, and a new connect-src replaces this fallback, so the default
// sources are copied into it. With W as ws_origin, "default-src 'self' data:" gains "connect-src
// 'self' data: W"; an empty policy becomes "connect-src 'self' W".
std::string policy_with_socket(std::string_view policy, std::string_view ws_origin) {
  std::vector<std::string> directives;
  std::string default_sources;
  bool added = false;
  for (std::string_view part : split(policy, ';')) {
    std::string_view d = trim(part);
    if (d.empty()) continue;
    std::string_view name = d.substr(0, d.find(' '));
    std::string text(d);
    if (name == "connect-src") {
      text += " ";
      text += ws_origin;
      added = true;
    } else if (name == "default-src" && d.size() > name.size()) {
      default_sources = std::string(trim(d.substr(name.size())));
    }
    directives.push_back(std::move(text));
  }
  if (!added) {
    std::string text = "connect-src ";
    text += default_sources.empty() ? "'self'" : default_sources;
    text += " ";
    text += ws_origin;
    directives.push_back(std::move(text));
  }
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

}  // namespace platform::webview::browser
