#pragma once
// The audio route a bridge runs on, resolved once before any audio path opens: the microphone, the
// one physical output the meeting application plays to, the virtual microphone, and the echo class
// that decides whether the microphone needs system echo cancellation. Every function here throws
// OvError::AudioDeviceFailed with a user-facing sentence; only `settle_startup` reads the system.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/devices/devices.hpp"
#include "audio/process/native/process_output.hpp"
#include "error/ov_error.hpp"

namespace audio::route {

inline constexpr std::string_view kRouteChangedText =
    "Audio route changed during startup. Check audio devices and start again.";

// The error `settle_startup` throws when the route moved, so the bridge can return it as it is
// and wrap every other failure in kRouteChangedText.
struct RouteChanged : OvError {
  RouteChanged() : OvError(OvError::audio_device_failed(std::string(kRouteChangedText))) {}
};

// What `settle_startup` reads and how it waits; the bridge passes the system's, tests a script.
struct RouteReaders {
  std::function<devices::DeviceListing()> listing;
  std::function<std::vector<process::ProcessOutput>(std::string_view bundle_id, bool log)> meeting_outputs;
  std::function<void(std::chrono::milliseconds)> sleep;
};

struct RouteSnapshot {
  std::string input_name;
  std::string output_name;
  std::string input_uid;
  std::string output_uid;
  std::string virtual_uid;
  std::string input_signature;
  std::string output_signature;
  std::string virtual_signature;
  // Sorted by route signature, consecutive duplicates removed.
  std::vector<process::ProcessOutput> meeting_outputs;
  std::optional<std::string> override_uid;
  std::string echo_reason;
  bool aec = false;
  bool override_matched = false;
  bool input_follows_default = false;
  bool operator==(const RouteSnapshot&) const = default;

  static RouteSnapshot build(const devices::DeviceListing& listing, const std::optional<std::string>& microphone,
                             const std::optional<std::string>& override_uid, bool external_processing,
                             std::vector<process::ProcessOutput> meeting_outputs);

  // Re-reads the route after the audio paths opened (the meeting application may start playing
  // only then) and checks it is still the one `before` decided on. Blocking. A moved route throws
  // RouteChanged; a failed read or build throws its own OvError.
  static RouteSnapshot settle_startup(const RouteSnapshot& before, std::string_view bundle_id,
                                      const RouteReaders& readers);
};

// The microphone by exact name, or the system default input when no name is given.
devices::AudioDevice selected(const std::vector<devices::AudioDevice>& devices, const std::optional<std::string>& name);

// The single listed output device the meeting application plays to.
devices::AudioDevice meeting_output(const std::vector<devices::AudioDevice>& outputs,
                                    const std::vector<process::ProcessOutput>& meeting_outputs);

// The device UIDs of the meeting outputs as a set: byte order, duplicates removed.
std::vector<std::string> sorted_unique_uids(const std::vector<process::ProcessOutput>& outputs);

}  // namespace audio::route
