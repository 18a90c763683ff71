#include "commands/args.hpp"

#include <fmt/format.h>

#include <cmath>
#include <span>

#include "error/ov_error.hpp"
#include "settings/settings.hpp"

namespace commands {

std::string describe_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // Whole numbers keep their fraction mark, so 1.0 is not mistaken for an integer.
      if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16)
        return fmt::format("floating point `{:.1f}`", d);
      return fmt::format("floating point `{}`", d);
    }
    case Json::value_t::string:
      return "string " + error::debug_quoted(v.get<std::string>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "bytes";
  }
}

void invalid_type(const Json& value, std::string_view expected) {
  throw ArgError(fmt::format("invalid type: {}, expected {}", describe_value(value), expected));
}

std::size_t read_variant(const Json& value, std::initializer_list<std::string_view> names) {
  try {
    return settings::read_unit_variant(value, std::span(names.begin(), names.size()));
  } catch (const settings::ReadError& e) {
    throw ArgError(e.what());
  }
}

std::uint64_t ArgReader<std::uint64_t>::read(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    throw ArgError(fmt::format("invalid value: integer `{}`, expected u64", v.get<std::int64_t>()));
  }
  invalid_type(v, "u64");
}

std::string ArgReader<std::string>::read(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  invalid_type(v, "a string");
}

bool ArgReader<bool>::read(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  invalid_type(v, "a boolean");
}

Args::Args(std::string_view command, const Json& object, bool bytes)
    : command_(command), object_(object), bytes_(bytes) {}

const Json* Args::find(std::string_view key) const {
  if (bytes_) {
    throw DecodeError(
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key));
  }
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

std::string Args::missing_text(std::string_view key) const {
  return fmt::format("command {} missing required key {}", command_, key);
}

std::string Args::invalid_text(std::string_view key, const char* reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

}  // namespace commands
