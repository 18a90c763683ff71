#pragma once
// The meeting application's audio as a ring of mono float samples at the tap's rate.
//
//   auto meeting = audio::process::native::open_process("com.example.meeting", std::nullopt, /*mute=*/true);
//   auto guard = meeting.guard();          // shared with the bridge's route monitor
//   guard->refresh(true);                  // follows the application's processes; throws on failure
//   auto samples = meeting.take_consumer();
//
// The capture stops when the last reference to its guard goes. The ring holds 192,000 samples; once
// it is full the rest of each block is dropped.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "audio/native/ov_audio.h"
#include "pipeline/orchestrator/audio_parts.hpp"
#include "platform/audio/clock.hpp"
#include "rt/spsc_ring.hpp"

namespace audio::process::native {

inline constexpr std::size_t kProcessRingSamples = 192'000;
// No callback within this long after the start: the capture fails.
inline constexpr std::chrono::seconds kFirstCallbackWait{5};
inline constexpr std::chrono::milliseconds kFirstCallbackPoll{20};
// A refresh this long after the start that has still heard only silence logs that it waits.
inline constexpr std::chrono::seconds kSilenceNotice{15};

// The callback context: written by the tap's thread, read under the guard's lock.
struct Receiver {
  explicit Receiver(rt::RingProducer<float> p) : producer(std::move(p)) {}
  rt::RingProducer<float> producer;
  std::atomic<std::uint64_t> frames{0};
  std::atomic<bool> non_silent{false};
};

// The native sample callback (`context` is a Receiver). Never blocks, allocates or logs.
void receive(const float* samples, std::uint32_t count, void* context) noexcept;

class ProcessGuard final : public pipeline::orchestrator::ProcessGuard {
 public:
  ProcessGuard(std::unique_ptr<Receiver> receiver, OVProcessCapture* handle, platform::audio::Instant started);
  // Stops the native capture, then frees the receiver it wrote to.
  ~ProcessGuard() override;
  ProcessGuard(const ProcessGuard&) = delete;
  ProcessGuard& operator=(const ProcessGuard&) = delete;

  // The native refresh, serialised with other refreshes; nullopt on success, else its text. Logs
  // once that the capture waits for sound and once that sound arrived after the wait.
  std::optional<std::string> try_refresh(bool mute);
  // The same, throwing OvError::AudioDeviceFailed with the text.
  void refresh(bool mute) override;

 private:
  std::mutex mutex_;
  platform::audio::Instant started_;
  std::unique_ptr<Receiver> receiver_;
  OVProcessCapture* handle_;
  bool waiting_logged_ = false;
};

class ProcessCapture final : public pipeline::orchestrator::CaptureStream {
 public:
  ProcessCapture(std::shared_ptr<ProcessGuard> guard, rt::RingConsumer<float> consumer, std::uint32_t sample_rate);

  const std::shared_ptr<ProcessGuard>& guard() const { return guard_; }
  std::uint32_t sample_rate() const override { return sample_rate_; }
  rt::RingConsumer<float> take_consumer() override;
  rt::RingConsumer<float>& consumer() { return consumer_; }

 private:
  std::shared_ptr<ProcessGuard> guard_;
  rt::RingConsumer<float> consumer_;
  std::uint32_t sample_rate_;
};

// Taps the application's processes (playing only to `required_output` when given) and waits for the
// first callback. With `mute` the application falls silent while the capture runs (its audio is then
// translated instead). Blocking: run it on the blocking pool. Throws OvError::AudioDeviceFailed.
ProcessCapture open_process(std::string_view bundle_id, const std::optional<std::string>& required_output, bool mute);

}  // namespace audio::process::native
