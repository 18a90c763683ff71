/*
 * Looks up command arguments and decodes them through the strict JSON readers. The header's
 * required and optional templates call find, then an ArgReader, and turn its error into a
 * DecodeError worded here.
 */
#include "commands/args.hpp"

#include <fmt/format.h>

#include <span>

#include "settings/settings.hpp"

namespace commands {

std::size_t read_variant(const Json& value, std::initializer_list<std::string_view> names) {
  return settings::read_unit_variant(value, std::span(names.begin(), names.size()));
}

std::uint64_t ArgReader<std::uint64_t>::read(const Json& v) { return text::json_strict::read_u64(v); }

std::string ArgReader<std::string>::read(const Json& v) { return text::json_strict::read_string(v); }

bool ArgReader<bool>::read(const Json& v) { return text::json_strict::read_bool(v); }

Args::Args(std::string_view command, const Json& object, bool bytes)
    : command_(command), object_(object), bytes_(bytes) {}

const Json* Args::find(std::string_view key) const {
  // Comes first, so with a bytes payload even an optional key throws instead of reading as none.
  if (bytes_) {
    throw DecodeError(
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key));
  }
  // Arguments that are not an object count as having no keys: required reports a missing key,
  // optional gives none.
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
