#pragma once
// The microphone as a ring of 16 kHz mono float samples, filled by the native capture's callback.
//
//   auto mic = audio::capture::open_input("USB Headset", /*echo_cancellation=*/false);  // throws OvError
//   auto samples = mic->take_consumer();   // the only reader
//   mic.reset();                           // stops the capture; the engine lives ~2 s longer
//   audio::capture::wait_for_release();    // until it is gone
//
// The ring holds 10 s; once it is full the newest samples are dropped and the queued ones stay.

#include <cstdint>
#include <memory>
#include <string>

#include "audio/native/ov_audio.h"
#include "pipeline/orchestrator/audio_parts.hpp"
#include "rt/spsc_ring.hpp"

namespace audio::capture {

inline constexpr std::size_t kRingSamples = 160'000;
inline constexpr std::uint32_t kSampleRate = 16000;

namespace macos_backend {
// The native sample callback: `context` is the stream's boxed ring producer. Only pushes.
void capture_callback(const float* samples, std::uint32_t count, void* context) noexcept;
}  // namespace macos_backend

class CaptureStream final : public pipeline::orchestrator::CaptureStream {
 public:
  CaptureStream(std::unique_ptr<rt::RingProducer<float>> callback_context, OVAudioCapture* handle,
                rt::RingConsumer<float> consumer);
  // Stops the native capture first (no callback runs afterwards), then frees the producer the
  // callback wrote to, then the consumer.
  ~CaptureStream() override;
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;

  std::uint32_t sample_rate() const override { return kSampleRate; }
  std::uint16_t channels() const { return 1; }
  rt::RingConsumer<float> take_consumer() override;
  rt::RingConsumer<float>& consumer() { return consumer_; }

 private:
  std::unique_ptr<rt::RingProducer<float>> callback_context_;
  OVAudioCapture* handle_;
  rt::RingConsumer<float> consumer_;
};

// Opens the named microphone. Blocking (run it on the blocking pool). Throws
// OvError::AudioDeviceFailed; a failure leaves no capture running.
std::unique_ptr<CaptureStream> open_input(const std::string& device_name, bool echo_cancellation);

// Blocks until the engines retired by stopped streams are released.
void wait_for_release();

}  // namespace audio::capture
