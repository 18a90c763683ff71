#pragma once
// Decoding of a command's arguments from the invocation's JSON object. Keys are the parameters'
// camelCase names; an absent key and null both mean "none" for an optional parameter. Failures
// carry the exact texts the page receives:
//   "command {} missing required key {}"
//   "invalid args `{}` for command `{}`: {}"            (key, command, the reader's reason)
//   "command {} expected a value for key {} but the IPC call used a bytes payload"
//
// A parameter type is read by ArgReader<T>::read(const Json&), which throws ArgError (or the
// settings reader's ReadError, as the enumeration readers beside their types do) with the reason
// ("invalid type: string \"x\", expected u64"). Specialise ArgReader for a new type beside the
// commands that take it.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/webview/json.hpp"
#include "settings/settings.hpp"
#include "text/json_strict.hpp"

namespace commands {

using Json = platform::webview::Json;

// The reason a value does not read as the parameter's type: the strict reader's error, so its
// typed reads serve as argument readers directly.
using ArgError = text::json_strict::Error;

// A decoding failure; what() is the whole text the page receives.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads an enumeration by the settings record's rules (settings::read_unit_variant), so that a
// variant reads alike in a command's arguments and in the settings it carries: "x" or {"x": null};
// an unknown name fails with "unknown variant `x`, expected `a` or `b`" (or "one of `a`, `b`, `c`"),
// a value neither string nor map with "invalid type: ..., expected string or map". Returns the
// variant's index.
std::size_t read_variant(const Json& value, std::initializer_list<std::string_view> names);

template <class T>
struct ArgReader;

template <>
struct ArgReader<std::uint64_t> {
  static std::uint64_t read(const Json& value);
};
template <>
struct ArgReader<std::string> {
  static std::string read(const Json& value);
};
template <>
struct ArgReader<bool> {
  static bool read(const Json& value);
};

class Args {
 public:
  // `bytes` is true when the call carried a raw byte payload instead of an object.
  Args(std::string_view command, const Json& object, bool bytes);

  template <class T>
  T required(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) throw DecodeError(missing_text(key));
    return read<T>(key, *v);
  }

  template <class T>
  std::optional<T> optional(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return read<T>(key, *v);
  }

  std::string_view command() const { return command_; }

 private:
  // The value under `key`, or null when absent; throws the bytes-payload text.
  const Json* find(std::string_view key) const;
  std::string missing_text(std::string_view key) const;
  std::string invalid_text(std::string_view key, const char* reason) const;

  template <class T>
  T read(std::string_view key, const Json& v) const {
    try {
      return ArgReader<T>::read(v);
    } catch (const ArgError& e) {  // settings::ReadError included
      throw DecodeError(invalid_text(key, e.what()));
    }
  }

  std::string_view command_;
  const Json& object_;
  bool bytes_;
};

// The argument set of a command that takes none.
struct NoArgs {};
inline NoArgs no_args(const Args&) { return {}; }

}  // namespace commands
