#pragma once
// Output streams that play translated speech (and, on the virtual microphone, the user's own voice)
// into a named device, in the device's own default format.
//
//   auto out = audio::playback::open("Orvenna Microphone", nullptr, OriginalControl{mode, generation});
//   auto speech = out->take_speech_producer();     // the bridge's playback writer fills it
//   auto voice = out->take_original_producer();    // the outgoing feeder fills it in mode Original
//   out.reset();                                   // stops the stream
//
// The render callback runs on the device's IO thread: it reads the rings and the bridge's cells
// lock-free, never allocates, locks or logs, and writes the same value to every channel. Stream
// errors are only logged.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "pipeline/orchestrator/audio_parts.hpp"
#include "pipeline/orchestrator/modes.hpp"
#include "platform/audio/outlib.hpp"
#include "rt/spsc_ring.hpp"

namespace audio::playback {

using OriginalSample = pipeline::orchestrator::OriginalSample;

inline constexpr std::size_t kSpeechRingSamples = 1'440'000;  // 30 s at 48 kHz

// The bridge's microphone-mode cell and generation counter, read (never written) by the render
// callback of the virtual microphone's stream.
struct OriginalControl {
  pipeline::orchestrator::SharedMicMode mode;
  pipeline::orchestrator::SharedCounter generation;
};

// What one render callback reads. Its consumers belong to the callback alone.
struct RenderState {
  rt::RingConsumer<float> speech;
  std::optional<rt::RingConsumer<OriginalSample>> original;
  pipeline::orchestrator::SharedFlag hold;  // null: never held
  std::optional<OriginalControl> control;   // set exactly when `original` is
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// The render callbacks of the three supported sample formats. `out` holds whole frames.
void render(RenderState& state, std::span<float> out) noexcept;
void render(RenderState& state, std::span<std::int16_t> out) noexcept;
void render(RenderState& state, std::span<std::uint16_t> out) noexcept;

// A value in -1 ... 1 as a device sample: times 32768, toward zero, clamped; NaN is silence.
std::int16_t to_i16(float value) noexcept;
std::uint16_t to_u16(float value) noexcept;

class PlaybackStream final : public pipeline::orchestrator::PlaybackStream {
 public:
  PlaybackStream(platform::audio::outlib::Stream stream, rt::RingProducer<float> speech,
                 std::optional<rt::RingProducer<OriginalSample>> original, std::uint32_t sample_rate,
                 std::uint16_t channels);
  // Stops the stream (waiting out a render in progress) before the producers go.
  ~PlaybackStream() override = default;

  std::uint32_t sample_rate() const override { return sample_rate_; }
  std::uint16_t channels() const { return channels_; }
  rt::RingProducer<float> take_speech_producer() override;
  rt::RingProducer<OriginalSample> take_original_producer() override;

 private:
  // Declared last so it is destroyed first: the callback never outlives what it reads.
  rt::RingProducer<float> speech_;
  std::optional<rt::RingProducer<OriginalSample>> original_;
  std::uint32_t sample_rate_;
  std::uint16_t channels_;
  platform::audio::outlib::Stream stream_;
};

// Builds a running output stream of sample type T on `device` with the callback above. Throws
// OvError::AudioDeviceFailed ("build output stream: {}" / "start output stream: {}").
template <class T>
platform::audio::outlib::Stream build_output(const platform::audio::outlib::Device& device,
                                             const platform::audio::outlib::StreamConfig& config,
                                             std::shared_ptr<RenderState> state);

// Opens a stream on the output device named exactly `device_name`. Blocking. Throws
// OvError::DeviceNotFound when no output device has that name, OvError::AudioDeviceFailed otherwise.
std::unique_ptr<PlaybackStream> open(const std::string& device_name, pipeline::orchestrator::SharedFlag hold,
                                     std::optional<OriginalControl> original);

// The error callback's line.
void log_stream_error(const platform::audio::outlib::Error& error);

}  // namespace audio::playback
