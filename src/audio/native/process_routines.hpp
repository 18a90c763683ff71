#pragma once
// The meeting application's processes as the audio server lists them, shared by the output
// snapshot, the start check and the process tap.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/audio/hal.hpp"
#include "platform/workspace/applications.hpp"

namespace audio::native {

inline constexpr std::string_view kOwnAppText = "Select your meeting application, not Orvenna itself.";
inline constexpr std::string_view kNotRunningText = "Open the selected meeting application, then start again.";
inline constexpr std::string_view kUnreadableOutputText =
    "Cannot read the meeting application's audio output. Check its speaker setting and retry.";
inline constexpr std::string_view kOtherOutputText =
    "Echo cancellation requires the meeting application and Orvenna to use the system default speakers or "
    "headphones. Change the meeting speaker to the same output as Orvenna.";
inline constexpr std::string_view kNoOutputText =
    "No audio output was detected for the selected meeting application. Check the selected meeting application and "
    "its speaker setting, then retry.";
inline constexpr std::string_view kUnidentifiedDeviceText =
    "Cannot identify the meeting audio device. Check its speaker setting and retry.";

// The process objects of the application, in the system's list order, or the message why not.
std::variant<std::vector<platform::audio::hal::ObjectID>, std::string> selected_processes(
    std::string_view bundle_id, const std::optional<std::string>& required_output, bool allow_empty);

// The output devices the process plays to, without the virtual microphone it only records from
// while it also plays to a physical device; nullopt when a list cannot be read.
std::optional<std::vector<platform::audio::hal::ObjectID>> playback_devices(platform::audio::hal::ObjectID process,
                                                                            bool* duplex_omitted = nullptr);

bool process_object_gone(platform::audio::hal::ObjectID process);

// "data:image/png;base64,…" of the application's icon drawn at 64×64, drawn once per bundle
// identifier for the life of the process; nullopt when there is no icon or it cannot be drawn.
std::optional<std::string> icon_data_url(const platform::workspace::RunningApplication& app);
// How many icons have been drawn (each bundle identifier once).
int icons_drawn() noexcept;

// A PNG of 8-bit RGBA rows, unfiltered; empty when compression fails.
std::vector<std::uint8_t> encode_png_rgba(std::uint32_t width, std::uint32_t height,
                                          const std::vector<std::uint8_t>& rgba);

}  // namespace audio::native
