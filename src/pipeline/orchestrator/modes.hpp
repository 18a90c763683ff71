#pragma once
// The small enumerations and shared cells the whole bridge passes around. The cells are atomics
// shared by reference count between the bridge handle, its tasks and the real-time render callback.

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
// The name log lines print: "Mute", "Original", "Translate" / "Outgoing", "Incoming".
std::string_view debug_name(MicMode mode) noexcept;
std::string_view debug_name(Direction direction) noexcept;

using SharedFlag = std::shared_ptr<std::atomic<bool>>;
using SharedMicMode = std::shared_ptr<std::atomic<MicMode>>;
using SharedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

}  // namespace pipeline::orchestrator
