#pragma once
// Values in the debug forms that error and log texts print: a string quoted and escaped
// ("a\"b\n"), an optional as Some(3) or None.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

namespace text {

std::string debug_quoted(std::string_view text);

template <class T>
std::string some_or_none(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace text
