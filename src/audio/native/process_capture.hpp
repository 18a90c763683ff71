#pragma once
// The real-time half of the meeting-audio capture: what the tap's IO procedure shares with the
// capture, and the procedure itself (exposed for the benchmark and the tests of its mixdown).

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "audio/native/ov_audio.h"
#include "platform/audio/taps.hpp"

namespace audio::native {

inline constexpr std::uint32_t kProcessScratchFrames = 8192;

// One zero-filled allocation shared with the IO procedure.
struct ProcessRealtime {
  ov_sample_fn callback = nullptr;
  void* context = nullptr;
  std::atomic<std::uint8_t> active{0};        // 1 while samples may be delivered
  std::atomic<std::uint32_t> in_flight{0};    // IO procedure calls running
  float scratch[kProcessScratchFrames] = {};  // one block of mono samples
};

// Mixes every channel of every input buffer down to mono (their mean) and hands it to the callback
// in blocks of at most kProcessScratchFrames frames. Never blocks, allocates or logs.
platform::audio::hal::Status process_io(platform::audio::hal::ObjectID device,
                                        const platform::audio::hal::TimeStamp* now,
                                        const platform::audio::hal::BufferList* input,
                                        const platform::audio::hal::TimeStamp* input_time,
                                        platform::audio::hal::BufferList* output,
                                        const platform::audio::hal::TimeStamp* output_time, void* context);

// "<stage>: Core Audio error <status>.", with the access-denied prefix for '!hog'.
std::string capture_error_text(std::string_view stage, platform::audio::hal::Status status);

}  // namespace audio::native
