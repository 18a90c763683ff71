#pragma once
// Field reads of the JSON snapshots the native layer writes (device listing, applications, output
// routes). A failed read throws SnapshotError with a short reason; each reader adds its own prefix.

#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace audio::native {

struct SnapshotError {
  std::string message;
};

[[noreturn]] inline void snapshot_error(std::string message) { throw SnapshotError{std::move(message)}; }

inline const nlohmann::json& snapshot_field(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) snapshot_error(fmt::format("missing key \"{}\"", key));
  return *it;
}

inline std::string text_field(const nlohmann::json& o, const char* key) {
  auto& v = snapshot_field(o, key);
  if (!v.is_string()) snapshot_error(fmt::format("key \"{}\": expected a string", key));
  return v.get<std::string>();
}

inline bool bool_field(const nlohmann::json& o, const char* key) {
  auto& v = snapshot_field(o, key);
  if (!v.is_boolean()) snapshot_error(fmt::format("key \"{}\": expected a boolean", key));
  return v.get<bool>();
}

}  // namespace audio::native
