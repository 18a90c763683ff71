#pragma once
// The microphone's sample conversion: whatever a capture delivers (any rate, sample type, channel
// count or layout) becomes 16 kHz mono 32-bit float, from its first channel. The converter is kept
// while the input format stays the same; when it changes, the old converter's held-back output is
// delivered before the new converter's first, so nothing the user said is lost at a route change.
//
// Belongs to one capture and is used only from that capture's delivery thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio/av.hpp"

namespace audio::native {

// An error of the conversion, as the capture paths report it.
struct NativeError {
  std::string domain;
  int code = 0;
  std::string description;
};

inline constexpr const char* kMicrophonePcmDomain = "BridgeMicrophonePCM";

class OVMicrophonePCM {
 public:
  using Deliver = std::function<void(const platform::audio::av::PcmBuffer&)>;

  // Converts one captured buffer and hands the result (possibly in two pieces: the old converter's
  // tail, then the new output) to `deliver`. True also when there was nothing to deliver. On false,
  // `error` (when given) explains: code -1 for a refusal, -2 for a platform exception.
  bool consume(const platform::audio::av::PcmBuffer* buffer, const Deliver& deliver, std::optional<NativeError>* error);
  // Pushes what the current converter still holds to `deliver`.
  bool drain(const Deliver& deliver, std::optional<NativeError>* error);
  // The refusal: false, with the -1 error written when the slot is given and still empty.
  static bool fail(std::optional<NativeError>* error);

  const platform::audio::av::Converter* converter() const { return converter_.get(); }

 private:
  bool consume_unguarded(const platform::audio::av::PcmBuffer* buffer, const Deliver& deliver,
                         std::optional<NativeError>* error);
  bool drain_unguarded(const Deliver& deliver, std::optional<NativeError>* error);

  std::unique_ptr<platform::audio::av::Converter> converter_;
};

}  // namespace audio::native
