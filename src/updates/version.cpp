/*
 * Parses version texts strictly and compares two of them. parse_version cuts the text from the
 * right, first the build part, then the pre-release, and checks the three numbers that remain.
 * is_newer parses both its arguments before it compares, so a malformed text throws whatever the
 * other one says.
 */
#include "updates/version.hpp"

#include <charconv>

#include <fmt/format.h>

#include "error/ov_error.hpp"

namespace updates {

namespace {

// A number beyond 64 bits sets ec, and a stray character leaves end short of the text, so both
// give none; "0" passes, "01" does not.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool identifiers_ok(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  // The plus is cut first because a build part may hold hyphens: in "1.2.3+a-b" the dash must not
  // start a pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    if (!identifiers_ok(text.substr(plus + 1))) return std::nullopt;
    text = text.substr(0, plus);
  }
  Version v;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (!identifiers_ok(v.pre_release)) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto d1 = text.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  auto d2 = text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  auto a = number(text.substr(0, d1));
  auto b = number(text.substr(d1 + 1, d2 - d1 - 1));
  auto c = number(text.substr(d2 + 1));
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

bool is_newer(std::string_view release, std::string_view running) {
  auto r = parse_version(release);
  if (!r) throw OvError::other(fmt::format("invalid version: {}", release));
  auto c = parse_version(running);
  if (!c) throw OvError::other(fmt::format("invalid version: {}", running));
  if (!r->pre_release.empty()) return false;
  if (r->major != c->major) return r->major > c->major;
  if (r->minor != c->minor) return r->minor > c->minor;
  if (r->patch != c->patch) return r->patch > c->patch;
  return !c->pre_release.empty();
}

}  // namespace updates
