/*
 * Connects the native microphone capture to a lock-free ring. open_input checks the name and the
 * permission, builds the ring and starts the capture with the producer as callback context;
 * capture_callback then pushes samples until the stream is destroyed. The reader takes the
 * consumer end from the CaptureStream. The producer must outlive the native capture, so each way
 * out stops the capture before freeing it.
 */
#include "audio/capture/capture.hpp"

#include <fmt/format.h>

#include <cstring>
#include <span>
#include <utility>

#include "diagnostics/log.hpp"
#include "error/ov_error.hpp"

namespace audio::capture {

namespace {

constexpr const char* kDeniedText =
    "macOS does not allow Orvenna to use the microphone. Open System Settings → Privacy & Security → "
    "Microphone, turn on Orvenna, then start again.";
constexpr const char* kEchoRefusedText =
    "System echo cancellation could not start. Retry, or set both the meeting application and Bridge to play "
    "through headphones.";

// The lossy reading of a native text: bytes that are not UTF-8 become U+FFFD.
std::string lossy_utf8(const char* text) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const std::size_t n = std::strlen(text);
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    // The lead byte gives the sequence length, and 0 marks a byte that cannot start one: 0xE2
    // shifted right by 4 is 0xE, so 3 bytes.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
    if (ok) {
      out.append(text + i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so the next is examined afresh: 0xC3 followed by "A" becomes
      // U+FFFD and "A", and the letter survives.
      ++i;
    }
  }
  return out;
}

}  // namespace

void macos_backend::capture_callback(const float* samples, std::uint32_t count, void* context) noexcept {
  // An exception must not leave this noexcept function, and there is nothing to push without
  // samples or a ring.
  if (samples == nullptr || context == nullptr || count == 0) return;
  // What does not fit is dropped: the newest samples go, the queued ones stay.
  static_cast<rt::RingProducer<float>*>(context)->push(std::span<const float>(samples, count));
}

CaptureStream::CaptureStream(std::unique_ptr<rt::RingProducer<float>> callback_context, OVAudioCapture* handle,
                             rt::RingConsumer<float> consumer)
    : callback_context_(std::move(callback_context)), handle_(handle), consumer_(std::move(consumer)) {}

// The handle is a plain pointer held by this stream alone, since copying is deleted, so this is
// where it is stopped.
CaptureStream::~CaptureStream() {
  ov_audio_capture_stop(handle_);
  callback_context_.reset();
  consumer_ = rt::RingConsumer<float>();
}

// Leaves a dummy consumer behind, so only the first call gets the real samples.
rt::RingConsumer<float> CaptureStream::take_consumer() {
  return std::exchange(consumer_, rt::SpscRing<float>::dummy_consumer());
}

std::unique_ptr<CaptureStream> open_input(const std::string& device_name, bool echo_cancellation) {
  // The native call takes a C string, which would end at the NUL and could name another device:
  // "a\0b" would be read as "a". The reported position counts from 0, here 1.
  if (const auto nul = device_name.find('\0'); nul != std::string::npos)
    throw OvError::audio_device_failed(
        fmt::format("device name has interior NUL: nul byte found in provided data at position: {}", nul));
  const std::int32_t authorization = ov_audio_capture_authorization();
  if (authorization == 1 || authorization == 2) throw OvError::audio_device_failed(kDeniedText);

  auto [producer, consumer] = rt::SpscRing<float>::make(kRingSamples);
  // The producer lives on the heap so that its address, given to the callback below, stays the
  // same when ownership moves into the stream.
  auto box = std::make_unique<rt::RingProducer<float>>(std::move(producer));
  std::uint8_t echo_active = 0;
  OVAudioCapture* handle = ov_audio_capture_start(device_name.c_str(), echo_cancellation, &echo_active,
                                                  &macos_backend::capture_callback, box.get());
  if (handle == nullptr) {
    // The native text is copied into a string at once; when it is empty, a general message naming
    // the device takes its place.
    const std::string last = lossy_utf8(ov_audio_capture_last_error());
    throw OvError::audio_device_failed(last.empty()
                                           ? fmt::format("AVAudioEngine: failed to start capture for {}", device_name)
                                           : fmt::format("{}: {}", device_name, last));
  }
  // A capture that started without the requested echo cancellation counts as a failure, so the
  // caller never gets an unprocessed stream by surprise.
  if (echo_cancellation && echo_active == 0) {
    // The fixed order of a drop: the capture stops before the ring it writes to goes.
    ov_audio_capture_stop(handle);
    box.reset();
    throw OvError::audio_device_failed(kEchoRefusedText);
  }
  if (echo_cancellation) diagnostics::info("pipeline", "echo cancellation engaged for {}", device_name);
  return std::make_unique<CaptureStream>(std::move(box), handle, std::move(consumer));
}

void wait_for_release() { ov_audio_capture_wait_for_release(); }

}  // namespace audio::capture
