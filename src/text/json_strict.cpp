/*
 * Builds a JSON DOM under size, depth and unique-key rules, then reads typed values out of it with
 * uniform error texts. parse_as() checks the size and hands the parser a Checker, which follows
 * containers and keys as they are met and throws at the first breach. The typed reads work on the
 * finished DOM and word their type and range failures through describe(). The templates are
 * defined here and instantiated at the end for both DOM types.
 */
#include "text/json_strict.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <set>
#include <vector>

#include "text/debug_quoted.hpp"

namespace text::json_strict {

namespace {

// Follows the parse as it opens and closes containers, enforcing the depth cap and the unique
// keys of the objects the caller names.
template <class J>
class Checker {
 public:
  explicit Checker(const Options& options) : options_(options) {}

  // Returning false would make the parser silently drop the value, so breaches leave as exceptions
  // and the result is always true.
  bool operator()(int depth, typename J::parse_event_t event, J& parsed) {
    using E = typename J::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        // `depth` counts the containers already open around this one.
        if (static_cast<std::size_t>(depth) + 1 > options_.limits.max_depth) {
          throw Error(fmt::format("JSON nested deeper than {} levels", options_.limits.max_depth));
        }
        open(event == E::array_start);
        break;
      case E::object_end:
      case E::array_end:
        close();
        break;
      case E::key:
        if (!frames_.empty()) on_key(parsed.template get_ref<const std::string&>());
        break;
      case E::value:
        break;
    }
    return true;
  }

 private:
  struct Frame {
    bool array;
    bool named;  // whether opening it pushed a step onto path_
    // Only keys that must be unique are collected here.
    std::set<std::string, std::less<>> keys;
    // Names the path step if this key's value turns out to be a container.
    std::string last_key;
  };

  // Extends the path by the step that leads from the parent to the new container. In
  // {"a":[{"b":1}]} the outer object adds nothing, the array adds "a" and the inner object adds
  // "[]", so "b" is checked with the path "a", "[]".
  void open(bool array) {
    bool named = false;
    if (!frames_.empty()) {
      path_.push_back(frames_.back().array ? std::string("[]") : frames_.back().last_key);
      named = true;
    }
    frames_.push_back(Frame{array, named, {}, {}});
  }

  void close() {
    if (frames_.empty()) return;
    // The outermost container added no step, so popping for it would act on an empty path.
    if (frames_.back().named) path_.pop_back();
    frames_.pop_back();
  }

  void on_key(const std::string& key) {
    auto& top = frames_.back();
    // Recorded before the uniqueness test, because open() needs the name even where repeats are
    // allowed.
    top.last_key = key;
    if (!options_.unique || !options_.unique(path_, key)) return;
    if (!top.keys.insert(key).second) {
      throw Error(fmt::format(fmt::runtime(options_.duplicate_text), key));
    }
  }

  // Held by reference: the options must outlive the checker, which lives only inside parse_as().
  const Options& options_;
  std::vector<Frame> frames_;
  std::vector<std::string> path_;
};

template <class J>
J parse_as(std::string_view text, const Options& options) {
  // Tested before any parsing work; a text of exactly max_bytes passes.
  if (text.size() > options.limits.max_bytes) {
    throw Error(
        fmt::format("JSON text of {} bytes exceeds the limit of {} bytes", text.size(), options.limits.max_bytes));
  }
  Checker<J> checker(options);
  try {
    // std::ref keeps the parser's callback pointing at this checker instead of a copy. Empty text,
    // or anything but white space after the value, is a parse error.
    return J::parse(text.begin(), text.end(), std::ref(checker));
  } catch (const typename J::exception& e) {
    // Only the library's exceptions are converted; an Error thrown by the checker passes through
    // unchanged.
    throw Error(e.what());
  }
}

}  // namespace

bool every_key(std::span<const std::string>, std::string_view) { return true; }

nlohmann::json parse(std::string_view text, const Options& options) { return parse_as<nlohmann::json>(text, options); }

nlohmann::json parse(std::span<const std::uint8_t> bytes, const Options& options) {
  return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), options);
}

nlohmann::ordered_json parse_ordered(std::string_view text, const Options& options) {
  return parse_as<nlohmann::ordered_json>(text, options);
}

std::string float_text(double value) {
  std::string s = fmt::format("{}", value);
  // Finding 'n' or 'i' leaves "nan" and "inf" alone, and 'e' leaves exponent forms alone; a plain
  // "2" becomes "2.0".
  if (s.find_first_of(".eEni") == std::string::npos) s += ".0";
  // The exponent goes without sign padding: "1e20", "1e-7".
  if (auto e = s.find('e'); e != std::string::npos) {
    auto digits = e + 1;
    if (s[digits] == '+') {
      s.erase(digits, 1);
    } else if (s[digits] == '-') {
      // Step over the minus so that the loop below sees the digits: "1e-07" loses its zero, and
      // the last digit is always kept.
      ++digits;
    }
    while (digits + 1 < s.size() && s[digits] == '0') s.erase(digits, 1);
  }
  return s;
}

template <class J>
std::string describe(const J& v, const Style& style) {
  using T = typename J::value_t;
  switch (v.type()) {
    case T::null:
      return std::string(style.null_text);
    case T::boolean:
      return fmt::format("boolean `{}`", v.template get<bool>());
    case T::number_unsigned:
      return fmt::format("integer `{}`", v.template get<std::uint64_t>());
    case T::number_integer:
      return fmt::format("integer `{}`", v.template get<std::int64_t>());
    case T::number_float:
      return fmt::format("floating point `{}`", float_text(v.template get<double>()));
    case T::string:
      if (!style.string_content) return "string";
      return "string " + debug_quoted(v.template get_ref<const std::string&>());
    case T::array:
      return "sequence";
    case T::object:
      return "map";
    // Binary and discarded values end up here.
    default:
      return "bytes";
  }
}

// Always throws, which is why the typed reads need no return after calling it.
template <class J>
void invalid_type(const J& value, std::string_view expected, const Style& style) {
  throw Error(fmt::format("invalid type: {}, expected {}", describe(value, style), expected));
}

template <class J>
const std::string& read_string(const J& v, const Style& style) {
  if (!v.is_string()) invalid_type(v, "a string", style);
  return v.template get_ref<const std::string&>();
}

template <class J>
bool read_bool(const J& v, const Style& style) {
  if (!v.is_boolean()) invalid_type(v, "a boolean", style);
  return v.template get<bool>();
}

// Accepts 3, reports -1 as an invalid value and 2.0 as an invalid type. The unsigned test has to
// come first, since is_number_integer() holds for unsigned numbers too.
template <class J>
std::uint64_t read_u64(const J& v, const Style& style) {
  if (v.is_number_unsigned()) return v.template get<std::uint64_t>();
  // The parser stores only negative integers as signed.
  if (v.is_number_integer()) {
    throw Error(fmt::format("invalid value: {}, expected u64", describe(v, style)));
  }
  invalid_type(v, "u64", style);
}

template <class J>
std::int32_t read_i32(const J& v, const Style& style) {
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  bool fits = false;
  if (v.is_number_unsigned()) {
    // Compared as unsigned, so 2147483648 and larger numbers fail without wrapping to a negative.
    fits = v.template get<std::uint64_t>() <= static_cast<std::uint64_t>(hi);
  } else if (v.is_number_integer()) {
    const auto n = v.template get<std::int64_t>();
    fits = n >= lo && n <= hi;
  } else {
    invalid_type(v, "i32", style);
  }
  if (!fits) throw Error(fmt::format("invalid value: {}, expected i32", describe(v, style)));
  // The range is already established, so neither conversion can change the number.
  return static_cast<std::int32_t>(v.template get<std::int64_t>());
}

// Returns the argument itself, so the reference lasts only as long as the DOM it belongs to.
template <class J>
const J& read_array(const J& v, const Style& style) {
  if (!v.is_array()) invalid_type(v, "a sequence", style);
  return v;
}

template <class J>
const J& read_object(const J& v, std::string_view expected, const Style& style) {
  if (!v.is_object()) invalid_type(v, expected, style);
  return v;
}

// The pointer refers into `object` and must not outlive it.
template <class J>
const J* optional_field(const J& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Unlike optional_field(), a null counts as present and is returned for the caller's typed read to
// judge.
template <class J>
const J& required_field(const J& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) throw Error(fmt::format("missing field `{}`", key));
  return *it;
}

// Supplies the definitions that the header's extern declarations promise. A new template read
// belongs in both lists, or other sources that use it will not link.
#define OV_JSON_STRICT_INSTANTIATE(J)                                         \
  template std::string describe<J>(const J&, const Style&);                   \
  template void invalid_type<J>(const J&, std::string_view, const Style&);    \
  template const std::string& read_string<J>(const J&, const Style&);         \
  template bool read_bool<J>(const J&, const Style&);                         \
  template std::uint64_t read_u64<J>(const J&, const Style&);                 \
  template std::int32_t read_i32<J>(const J&, const Style&);                  \
  template const J& read_array<J>(const J&, const Style&);                    \
  template const J& read_object<J>(const J&, std::string_view, const Style&); \
  template const J* optional_field<J>(const J&, std::string_view);            \
  template const J& required_field<J>(const J&, std::string_view);
OV_JSON_STRICT_INSTANTIATE(nlohmann::json)
OV_JSON_STRICT_INSTANTIATE(nlohmann::ordered_json)
#undef OV_JSON_STRICT_INSTANTIATE

}  // namespace text::json_strict
