#pragma once
// Release versions ("major.minor.patch", an optional "-pre-release" and "+build" part) and the
// comparison that decides whether a release counts as newer than the running program.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace updates {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;  // empty for a final release; build metadata is dropped
};

// None for anything that is not a version (leading zeros, empty or non-numeric parts included).
std::optional<Version> parse_version(std::string_view text);

// A pre-release is never newer; otherwise major, minor, patch decide, and on a tie a final release
// beats a running pre-release. Throws OvError "invalid version: {}" for an unparsable text.
bool is_newer(std::string_view release, std::string_view running);

}  // namespace updates
