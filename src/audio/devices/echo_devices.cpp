#include <array>
#include <optional>
#include <string>
#include <vector>

#include "audio/devices/devices.hpp"
#include "audio/process/native/echo_route.hpp"
#include "error/ov_error.hpp"

namespace audio::devices {

namespace {

constexpr const char* kNotUnique = "Select connected, uniquely named physical audio devices.";
constexpr const char* kNoDefaults = "Cannot read the current Mac audio devices.";
constexpr const char* kRestoreFailed =
    "Could not restore Mac audio devices. Check System Settings > Sound before retrying.";

// The one physical device of that exact name, or the selection error.
const AudioDevice& unique_physical(const std::vector<AudioDevice>& list, std::string_view name) {
  const AudioDevice* found = nullptr;
  int count = 0;
  for (auto& d : list) {
    if (d.name == name && !d.looks_virtual && !d.is_bridge_device) {
      found = &d;
      ++count;
    }
  }
  if (count != 1) throw OvError::audio_device_failed(kNotUnique);
  return *found;
}

const AudioDevice& current_default(const std::vector<AudioDevice>& list) {
  for (auto& d : list)
    if (d.is_system_default) return d;
  throw OvError::audio_device_failed(kNoDefaults);
}

// Whether `chosen` already is the default. Compared as devices, not names: a virtual default that
// shares the chosen device's name must still be switched away from.
bool already_default(const AudioDevice& chosen, const AudioDevice& previous) {
  if (chosen.is_system_default) return true;
  return !chosen.device_uid.empty() && chosen.device_uid == previous.device_uid;
}

// Changes the default to this listed device: by its UID, as a name may be shared with another
// device (a virtual default named like the chosen one); by name only when the UID was unreadable.
void make_default(bool output, const AudioDevice& device) {
  if (device.device_uid.empty())
    process::native::set_echo_route_device(output, device.name);
  else
    process::native::set_echo_route_device_uid(output, device.device_uid);
}

}  // namespace

void align_echo_devices(const DeviceListing& listing, std::string_view input_name, std::string_view output_name) {
  const auto& input = unique_physical(listing.inputs, input_name);
  const auto& previous_input = current_default(listing.inputs);
  const auto& output = unique_physical(listing.outputs, output_name);
  const auto& previous_output = current_default(listing.outputs);
  const std::array<AudioDevice, 2> previous{previous_input, previous_output};

  std::vector<int> attempted;  // 0 the input, 1 the output, in the order changed
  std::optional<OvError> failure;
  if (!already_default(input, previous_input)) {
    attempted.push_back(0);
    try {
      make_default(false, input);
    } catch (const OvError& e) {
      failure = e;
    }
  }
  if (!failure && !already_default(output, previous_output)) {
    attempted.push_back(1);
    try {
      make_default(true, output);
    } catch (const OvError& e) {
      failure = e;
    }
  }
  if (!failure) return;

  // Put back every default we touched, the last first, including the one whose change failed.
  bool restored = true;
  for (auto it = attempted.rbegin(); it != attempted.rend(); ++it) {
    try {
      make_default(*it == 1, previous[*it]);
    } catch (const OvError&) {
      restored = false;
    }
  }
  if (!restored) throw OvError::audio_device_failed(kRestoreFailed);
  throw *failure;
}

}  // namespace audio::devices
