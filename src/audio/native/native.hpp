#pragma once
// What the native layer's own code shares: the log function, the error-buffer writer, the
// conversion-failure counter and per-thread last error, and the device helpers that several entry
// points use.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/native/ov_audio.h"
#include "platform/audio/hal.hpp"
#include "platform/audio/system.hpp"

namespace audio::native {

// Every message of the layer starts with this.
inline constexpr std::string_view kLogMarker = "OVAudioCapture: ";
// The report of an uncaught native exception starts with this; the application's log bridge
// recognises the report by it and logs it at Error.
inline constexpr std::string_view kFatalExceptionPrefix = "OVAudioCapture: fatal native exception: ";

// Hands one line to the installed logger, or to the system log when there is none. Never from a
// real-time thread.
void capture_log(std::string_view text);

// Writes `message` into the caller's error buffer: nothing when the buffer is null or its size 0;
// otherwise at most size - 1 bytes, moved back so no UTF-8 character is cut, then a NUL.
void write_error(char* buffer, std::size_t size, std::string_view message) noexcept;

// A NUL-terminated malloc'd copy (null when allocation fails), for JSON results the caller frees.
char* copy_c_string(std::string_view text) noexcept;

// The counter the microphone paths feed from their capture threads (lock-free).
void record_conversion_error(std::int64_t code) noexcept;

// The calling thread's last-error text.
void clear_last_error() noexcept;
void set_last_error(std::string_view text) noexcept;

// The uncaught-exception hook: logs the report through the logger, then runs the handler that was
// installed before it.
void ov_uncaught_audio_exception(const platform::audio::PlatformException& e);

// The object list property `selector` of `object` in `scope`, element 0, in the system's order:
// empty when the property holds no data, nullopt when it cannot be read.
std::optional<std::vector<platform::audio::hal::ObjectID>> object_list_scope(platform::audio::hal::ObjectID object,
                                                                             platform::audio::hal::FourCC selector,
                                                                             platform::audio::hal::FourCC scope);

// How one device looks in one direction.
struct RouteProperties {
  std::string device_uid;       // empty when unreadable
  std::string route_signature;  // empty when the route is not valid
  bool has_streams = false;
  bool is_built_in_speaker = false;
  bool is_headphones = false;
  bool looks_virtual = false;  // transport aggregate or virtual
  int is_physical = 0;
};

// `scope` is hal::scope::kInput or hal::scope::kOutput.
RouteProperties route_properties(platform::audio::hal::ObjectID device, platform::audio::hal::FourCC scope);

// The device's name; empty when it cannot be read or is null.
std::string device_name(platform::audio::hal::ObjectID device);

}  // namespace audio::native
