#pragma once
// What a running bridge owns of the audio layer, seen from the bridge. The audio layer's capture,
// process tap and output streams implement these; the bridge only moves ring ends out at start and
// releases the objects by destroying them.

#include <cstdint>

#include "rt/spsc_ring.hpp"

namespace pipeline::orchestrator {

// A running microphone capture delivering mono float samples into a ring whose only producer is the
// capture callback. Destroying it stops the native capture, returning only after the callbacks in
// flight have finished, and then frees the ring producer and the callback context.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  virtual std::uint32_t sample_rate() const = 0;
  // Moves the ring's consumer out, leaving a one-slot dummy ring in its place.
  virtual rt::RingConsumer<float> take_consumer() = 0;
};

// Owner of the meeting application's process tap. The bridge holds the only strong reference
// (monitors hold weak ones); destroying the last strong reference stops the tap.
class ProcessGuard {
 public:
  virtual ~ProcessGuard() = default;
  // Re-selects the meeting application's processes and keeps the tap's mute behaviour current.
  // Blocking; throws OvError::AudioDeviceFailed with the native message on failure.
  virtual void refresh(bool mute) = 0;
};

// One sample of the user's own voice on its way to the virtual microphone, stamped with the mode
// generation it was captured under; the render callback plays only the current generation's.
struct OriginalSample {
  std::uint64_t generation = 0;
  float sample = 0.0f;
};

// A running output stream with its speech ring and, on the virtual microphone, its original-voice
// ring. Destroying it closes the stream.
class PlaybackStream {
 public:
  virtual ~PlaybackStream() = default;
  virtual std::uint32_t sample_rate() const = 0;
  // Moves the speech ring's producer out, leaving a one-slot dummy in its place.
  virtual rt::RingProducer<float> take_speech_producer() = 0;
  // Moves the original-voice ring's producer out, leaving a one-slot dummy in its place. A stream
  // opened without original-voice control has none: the result is an empty producer.
  virtual rt::RingProducer<OriginalSample> take_original_producer() = 0;
};

}  // namespace pipeline::orchestrator
