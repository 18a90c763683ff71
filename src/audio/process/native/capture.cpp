/*
 * Taps an application's audio into a ring of floats and keeps the native capture running while a
 * guard is held. open_process starts the capture, waits for receive to report its first samples,
 * then returns the ring's reading end with the guard. The capture callback and the guard share one
 * Receiver: receive pushes samples and sets atomics, and refreshes read the silence flag to log a
 * long wait. The native side holds a raw pointer to that Receiver, so it must outlive the capture.
 */
#include "audio/process/native/capture.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <utility>

#include "diagnostics/log.hpp"
#include "error/ov_error.hpp"
#include "text/utf8.hpp"

namespace audio::process::native {

namespace {

namespace pa = platform::audio;

constexpr const char* kNoCallbacksText =
    "No system audio capture callbacks. Check the meeting audio device and Orvenna permission in System Settings > "
    "Privacy & Security > Screen & System Audio Recording, then start again.";
constexpr float kSilence = 0.000001f;

}  // namespace

void receive(const float* samples, std::uint32_t count, void* context) noexcept {
  if (samples == nullptr || context == nullptr) return;
  auto* r = static_cast<Receiver*>(context);
  r->producer.push(std::span<const float>(samples, count));
  if (!r->non_silent.load(std::memory_order_relaxed) &&
      std::any_of(samples, samples + count, [](float s) { return std::fabs(s) > kSilence; }))
    r->non_silent.store(true, std::memory_order_relaxed);
  // Counts samples received, including those a full ring dropped. It comes last, with release
  // order, so open_process sees the push once it reads a nonzero count.
  r->frames.fetch_add(count, std::memory_order_release);
}

ProcessGuard::ProcessGuard(std::unique_ptr<Receiver> receiver, OVProcessCapture* handle, pa::Instant started)
    : started_(started), receiver_(std::move(receiver)), handle_(handle) {}

ProcessGuard::~ProcessGuard() {
  ov_process_capture_stop(handle_);
  receiver_.reset();
}

std::optional<std::string> ProcessGuard::try_refresh(bool mute) {
  std::lock_guard lock(mutex_);
  std::array<char, 512> error{};
  if (!ov_process_capture_refresh(handle_, mute, error.data(), error.size()))
    return text::utf8::to_lossy(std::string_view(error.data()));
  const bool heard = receiver_->non_silent.load(std::memory_order_relaxed);
  // The heard flag is never cleared, so each message is logged at most once: silent refreshes at
  // 10, 16 and 20 seconds log only at 16, and the first one after sound logs the arrival.
  if (heard && waiting_logged_) {
    diagnostics::info("audio", "meeting capture received first non-silent audio after waiting");
    waiting_logged_ = false;
  } else if (!heard && !waiting_logged_ && pa::audio_clock().now() - started_ > kSilenceNotice) {
    diagnostics::info("audio", "meeting capture waiting for first non-silent audio; route refresh succeeded");
    waiting_logged_ = true;
  }
  return std::nullopt;
}

void ProcessGuard::refresh(bool mute) {
  if (auto text = try_refresh(mute)) throw OvError::audio_device_failed(std::move(*text));
}

ProcessCapture::ProcessCapture(std::shared_ptr<ProcessGuard> guard, rt::RingConsumer<float> consumer,
                               std::uint32_t sample_rate)
    : guard_(std::move(guard)), consumer_(std::move(consumer)), sample_rate_(sample_rate) {}

rt::RingConsumer<float> ProcessCapture::take_consumer() {
  return std::exchange(consumer_, rt::SpscRing<float>::dummy_consumer());
}

ProcessCapture open_process(std::string_view bundle_id, const std::optional<std::string>& required_output, bool mute) {
  // A NUL inside the ID would cut the C string short and name a different application.
  if (bundle_id.find('\0') != std::string_view::npos) throw OvError::audio_device_failed("Invalid application ID");
  if (required_output && required_output->find('\0') != std::string::npos)
    throw OvError::audio_device_failed("Invalid output name");
  const std::string bundle(bundle_id);

  auto [producer, consumer] = rt::SpscRing<float>::make(kProcessRingSamples);
  // Kept on the heap so its address stays valid when ownership moves to the guard.
  auto receiver = std::make_unique<Receiver>(std::move(producer));
  std::array<char, 512> error{};
  std::uint32_t rate = 0;
  OVProcessCapture* handle =
      ov_process_capture_start(bundle.c_str(), required_output ? required_output->c_str() : nullptr, mute, &receive,
                               receiver.get(), &rate, error.data(), error.size());
  if (handle == nullptr) throw OvError::audio_device_failed(text::utf8::to_lossy(std::string_view(error.data())));

  const auto started = pa::audio_clock().now();
  while (receiver->frames.load(std::memory_order_acquire) == 0 &&
         pa::audio_clock().now() - started < kFirstCallbackWait)
    pa::sleep_for(kFirstCallbackPoll);
  // Checked again because the loop also ends on timeout, and samples may arrive during the last
  // sleep.
  if (receiver->frames.load(std::memory_order_acquire) == 0) {
    // The capture stops before the receiver it writes to goes.
    ov_process_capture_stop(handle);
    throw OvError::audio_device_failed(kNoCallbacksText);
  }
  // Drops what piled up during the wait, so reading starts near the present.
  consumer.clear();
  diagnostics::info("audio", "process tap active: app={} rate={} original={}", bundle, rate,
                    mute ? "muted while translating" : "direct to hardware");
  // A new clock reading, so the silence notice counts from here rather than from the start of the
  // wait.
  auto guard = std::make_shared<ProcessGuard>(std::move(receiver), handle, pa::audio_clock().now());
  return ProcessCapture(std::move(guard), std::move(consumer), rate);
}

}  // namespace audio::process::native
