#pragma once
// The system's audio devices as the application sees them: one list per direction, each device with
// its route signature and the classifications the route checks rely on.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace audio::devices {

enum class Direction : std::uint8_t { Input = 0, Output = 1 };

struct AudioDevice {
  std::string name;
  Direction direction = Direction::Input;
  std::uint32_t default_sample_rate = 0;
  std::uint16_t channels = 0;
  bool looks_virtual = false;
  bool is_bridge_device = false;
  bool is_system_default = false;
  bool is_built_in_speaker = false;
  bool is_headphones = false;
  std::string route_signature;
  std::string device_uid;
  bool operator==(const AudioDevice&) const = default;
};

struct DeviceListing {
  std::vector<AudioDevice> inputs;
  std::vector<AudioDevice> outputs;
  bool operator==(const DeviceListing&) const = default;
};

// The virtual microphone as the application matches it.
inline constexpr std::string_view kBridgeDeviceName = "Orvenna Microphone";
inline constexpr std::string_view kBridgeDeviceUid = "OrvennaMicrophone_UID";

// The user-facing JSON: the eleven keys in their fixed order; "inputs" then "outputs".
nlohmann::ordered_json to_json(const AudioDevice& device);
nlohmann::ordered_json to_json(const DeviceListing& listing);

// Parses the native snapshot strictly: both lists and all eleven keys required with their types,
// a repeated key anywhere refused, unknown keys ignored. Throws OvError::AudioDeviceFailed with
// "Audio device snapshot: {reason}".
DeviceListing parse_snapshot(std::string_view json_text);

// Sets "looksVirtual" (never clears it) from the name patterns and "isBridgeDevice" from the exact name.
void classify(DeviceListing& listing);

// A fresh listing from the native snapshot. Blocking: callers run it on the blocking pool.
DeviceListing list_device_names();

// Makes the named input and output the system defaults, putting the previous defaults back when
// either change fails. `listing` must be fresh. Blocking.
void align_echo_devices(const DeviceListing& listing, std::string_view input_name, std::string_view output_name);

}  // namespace audio::devices
