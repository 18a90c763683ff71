#pragma once
// Whether the program may use the microphone, asking for it, and the short level check that tells
// the user whether sound actually arrives from a microphone or the meeting application.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "rt/spsc_ring.hpp"

namespace permissions {

enum class MicrophonePermission : std::uint8_t {
  NotDetermined = 0,
  Restricted = 1,
  Denied = 2,
  Granted = 3,
  Unavailable = 4,
};

// The native status as the application knows it: 0 to 3 as they are, anything else Unavailable.
MicrophonePermission from_native(std::int32_t status) noexcept;
// "not-determined", "restricted", "denied", "granted", "unavailable".
std::string_view to_json_text(MicrophonePermission p) noexcept;
// The name the log uses: "NotDetermined", "Restricted", ...
std::string_view log_name(MicrophonePermission p) noexcept;

// For every JSON flavour: the commands answer with ordered JSON, and an overload for the plain one
// alone would let the enum fall back to its number there.
template <typename BasicJson>
void to_json(BasicJson& j, MicrophonePermission p) {
  j = std::string(to_json_text(p));
}

// Reads the system's authorization. The first reading in the process, and every reading whose raw
// status differs from the last logged one, is logged.
MicrophonePermission read_microphone_permission();

// Throws error::OvError "Microphone permission is required before starting translation." unless
// the permission is granted.
void require_microphone_permission();

struct InputCheck {
  std::string state;  // "no-data", "silent" or "audible"
  float peak = 0.0F;  // 0 to 1
};

// {"state": ..., "peak": ...} in that order.
nlohmann::ordered_json to_json(const InputCheck& check);

// Reads the ring for 3 s of the audio clock, polling every 20 ms, and reports the peak of the finite
// samples (at most 1). Blocks: run it on the blocking pool. The ring's only consumer meanwhile.
InputCheck measure(rt::RingConsumer<float>& consumer);

}  // namespace permissions
