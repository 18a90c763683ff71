#pragma once

#include <charconv>
#include <cstdlib>

namespace text {

// A 32-bit float widened to the double with its shortest decimal form, so that JSON shows 0.6 for
// 0.6f, not 0.6000000238418579.
inline double shortest(float value) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf - 1, value);
  if (ec != std::errc()) return static_cast<double>(value);
  *end = '\0';
  return std::strtod(buf, nullptr);
}

}  // namespace text
