#pragma once
// Everything the pages see is ordered JSON: records keep their declared key order on the wire.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform::webview {

using Json = nlohmann::ordered_json;

// How deeply a text from outside the process (a page's message, a stored file) may nest.
// Copying, comparing and printing a value recurse once per level, so a text nested a hundred
// thousand deep, only a few hundred kilobytes long, would overflow the stack.
inline constexpr std::size_t kMaxJsonDepth = 128;

struct JsonTooDeep : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses a text from outside the process: a discarded value when it is not JSON; JsonTooDeep
// ("JSON nested deeper than 128 levels") as soon as it opens more containers than `max_depth`,
// the outermost counting as one.
inline Json parse_outside(std::string_view text, std::size_t max_depth = kMaxJsonDepth) {
  auto check = [max_depth](int depth, Json::parse_event_t event, Json&) {
    // `depth` counts the containers already open around this one.
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) + 1 > max_depth) {
      throw JsonTooDeep("JSON nested deeper than " + std::to_string(max_depth) + " levels");
    }
    return true;
  };
  return Json::parse(text.begin(), text.end(), check, false);
}

}  // namespace platform::webview
