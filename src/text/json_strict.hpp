#pragma once
// Strict reading of JSON that comes from outside the process (the page, the network, files).
//
// The DOM parser keeps only the last of repeated keys and accepts any size and depth, so every
// outside text goes through `parse` here: it refuses texts over a size cap, nesting past a depth
// cap and, in the objects the caller names, a key given twice. Records are then read field by
// field with the typed reads below, whose failures carry the texts the system reports:
//   "invalid type: <described value>, expected <expected>"
//   "invalid value: integer `-1`, expected u64"
//   "missing field `<key>`"
// Every failure is an Error whose what() is that reason alone; each reader wraps it in its own
// error type and context.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace text::json_strict {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Limits {
  std::size_t max_bytes = 16 * 1024 * 1024;
  // Containers open at once, the outermost counting as one.
  std::size_t max_depth = 128;
};

// Whether `key` must be unique in the object reached by `path`: the keys leading to it from the
// top, "[]" standing for an element of an array. Serialised records refuse a field given twice,
// while free-form maps inside them keep the last, so the caller says which objects are records.
using UniqueKeys = std::function<bool(std::span<const std::string> path, std::string_view key)>;

// Every key of every object must be unique.
bool every_key(std::span<const std::string> path, std::string_view key);

struct Options {
  Limits limits{};
  UniqueKeys unique = every_key;  // empty: repeats are allowed, the last wins
  // The repeat's text; `{}` stands for the key.
  std::string_view duplicate_text = "duplicate field `{}`";
};

nlohmann::json parse(std::string_view text, const Options& options = {});
nlohmann::ordered_json parse_ordered(std::string_view text, const Options& options = {});
nlohmann::json parse(std::span<const std::uint8_t> bytes, const Options& options = {});

// How an unexpected value is named. The defaults give "null", "string \"x\"", "integer `3`",
// "floating point `2.0`", "boolean `true`", "sequence", "map"; a few peers' texts name null as
// "unit value" and leave a string's content out.
struct Style {
  std::string_view null_text = "null";
  bool string_content = true;
};

template <class J>
std::string describe(const J& value, const Style& style = {});

// The float as the reports print it: the shortest text that reads back, a whole number keeping
// its ".0", an exponent without '+' ("1.5e300").
std::string float_text(double value);

template <class J>
[[noreturn]] void invalid_type(const J& value, std::string_view expected, const Style& style = {});

// Typed reads of one value; `expected` texts are the ones the reports use.
template <class J>
const std::string& read_string(const J& value, const Style& style = {});  // "a string"
template <class J>
bool read_bool(const J& value, const Style& style = {});  // "a boolean"
template <class J>
std::uint64_t read_u64(const J& value, const Style& style = {});  // "u64"
template <class J>
std::int32_t read_i32(const J& value, const Style& style = {});  // "i32"
// The value when it is an array ("a sequence"), or an object (`expected`, e.g. "struct Reply").
template <class J>
const J& read_array(const J& value, const Style& style = {});
template <class J>
const J& read_object(const J& value, std::string_view expected, const Style& style = {});

// The value under `key`, or null when the key is absent or its value is null (both mean "none"
// for an optional field).
template <class J>
const J* optional_field(const J& object, std::string_view key);
// The value under `key`; "missing field `key`" when absent.
template <class J>
const J& required_field(const J& object, std::string_view key);

#define OV_JSON_STRICT_EXTERN(J)                                                     \
  extern template std::string describe<J>(const J&, const Style&);                   \
  extern template void invalid_type<J>(const J&, std::string_view, const Style&);    \
  extern template const std::string& read_string<J>(const J&, const Style&);         \
  extern template bool read_bool<J>(const J&, const Style&);                         \
  extern template std::uint64_t read_u64<J>(const J&, const Style&);                 \
  extern template std::int32_t read_i32<J>(const J&, const Style&);                  \
  extern template const J& read_array<J>(const J&, const Style&);                    \
  extern template const J& read_object<J>(const J&, std::string_view, const Style&); \
  extern template const J* optional_field<J>(const J&, std::string_view);            \
  extern template const J& required_field<J>(const J&, std::string_view);
OV_JSON_STRICT_EXTERN(nlohmann::json)
OV_JSON_STRICT_EXTERN(nlohmann::ordered_json)
#undef OV_JSON_STRICT_EXTERN

}  // namespace text::json_strict
