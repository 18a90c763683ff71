#pragma once
// Streaming mono sample-rate conversion by linear interpolation over fixed input blocks.
//
// Every conversion in the application goes through here: captured audio to 16 kHz, speech to the
// rate of the output device, the microphone voice into the virtual microphone. The converter takes
// its input one fixed block at a time so that the latency it adds is bounded by one block.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error/ov_error.hpp"

namespace pipeline::resample {

// The interpolator itself: one channel, a fixed ratio, exactly `block` input samples per call.
// Output sample n sits at input position n / ratio; the last input sample of a block is kept so
// consecutive blocks form one continuous stream.
class LinearInterpolator {
 public:
  LinearInterpolator(double ratio, std::uint32_t block);

  // Converts exactly one block (`input.size() == block`) and appends the output to `out`.
  void convert(std::span<const float> input, std::vector<float>& out);

 private:
  double step_;  // input samples per output sample
  std::uint32_t block_;
  std::uint64_t consumed_ = 0;  // input samples converted before the current block
  std::uint64_t produced_ = 0;  // output samples produced so far
  float last_ = 0.0f;           // the last sample of the previous block
};

class StreamResampler {
 public:
  // Fails with "resample error: init resampler: ..." when either rate is 0 (and they differ) or the
  // block is empty. Equal rates give a pass-through.
  static StreamResampler with_block(std::uint32_t input_rate, std::uint32_t output_rate, std::uint32_t block);

  // Converts what falls due for the samples given; keeps fewer than one block pending.
  std::vector<float> process(std::span<const float> samples);

  // Flushes the pending samples, trimmed so that the stream's whole output is
  // round(ratio × input) samples long. Leaves the resampler empty.
  std::vector<float> finish() &&;

  double ratio() const noexcept { return ratio_; }
  std::uint32_t block() const noexcept { return block_; }
  bool is_passthrough() const noexcept { return !resampler_.has_value(); }
  std::size_t pending() const noexcept { return pending_.size(); }

 private:
  StreamResampler() = default;

  std::vector<float> pending_;
  std::optional<LinearInterpolator> resampler_;
  double ratio_ = 1.0;
  std::uint32_t block_ = 0;
  std::uint64_t total_in_ = 0;
  std::uint64_t total_out_ = 0;
};

// One-shot conversion of a whole buffer (block of 1024).
std::vector<float> resample_mono(std::span<const float> samples, std::uint32_t input_rate, std::uint32_t output_rate);

}  // namespace pipeline::resample
