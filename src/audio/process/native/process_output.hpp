#pragma once
// What the application knows of the meeting application: the running applications the user can
// choose from, and the output devices the chosen one plays to.

#include <optional>
#include <string>

namespace audio::process {

struct AudioApplication {
  std::string bundle_id;
  std::string name;
  // "data:image/png;base64,…"; absent when the icon could not be drawn.
  std::optional<std::string> icon;
  bool operator==(const AudioApplication&) const = default;
};

struct ProcessOutput {
  std::string name;
  std::string route_signature;
  std::string device_uid;
  bool is_built_in_speaker = false;
  bool is_headphones = false;
  // From the transport alone: the name patterns of the device listing are not applied here.
  bool looks_virtual = false;
  bool operator==(const ProcessOutput&) const = default;
};

}  // namespace audio::process
