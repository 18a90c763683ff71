#pragma once
// The small enumerations and shared cells the whole bridge passes around. The cells are atomics
// shared by reference count between the bridge handle, its tasks and the real-time render callback.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

namespace pipeline::orchestrator {

// The microphone mode of the outgoing side, stored as one byte.
enum class MicMode : std::uint8_t { Mute = 0, Original = 1, Translate = 2 };

// Which side of the meeting a feeder, queue or caption belongs to. Not the direction of a device.
enum class Direction : std::uint8_t { Outgoing = 0, Incoming = 1 };

// The JSON text: "mute", "original", "translate" / "outgoing", "incoming".
std::string_view to_text(MicMode mode) noexcept;
std::string_view to_text(Direction direction) noexcept;
// Reads a mode from JSON by the settings record's enumeration rules: "mute", "original" or
// "translate", or the same as {"translate": null}. Anything else throws settings::ReadError: another
// string (or another letter case) as an unknown variant listing the three, a payload as an invalid
// type.
MicMode read_mic_mode(const nlohmann::json& value);
MicMode read_mic_mode(const nlohmann::ordered_json& value);
// The name log lines print: "Mute", "Original", "Translate" / "Outgoing", "Incoming".
std::string_view debug_name(MicMode mode) noexcept;
std::string_view debug_name(Direction direction) noexcept;

using SharedFlag = std::shared_ptr<std::atomic<bool>>;
using SharedMicMode = std::shared_ptr<std::atomic<MicMode>>;
using SharedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

}  // namespace pipeline::orchestrator
