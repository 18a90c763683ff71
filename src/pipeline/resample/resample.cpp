/*
 * Changes the sample rate of mono audio by linear interpolation. StreamResampler gathers input of
 * any length into fixed blocks and hands each full one to LinearInterpolator, which carries its
 * position and last sample over to the next. After the last process call, finish pads and flushes
 * the remainder, then trims the padding's output.
 */
#include "pipeline/resample/resample.hpp"

#include <cmath>

#include <fmt/format.h>

namespace pipeline::resample {

// The step is the input distance between two outputs: 48 kHz to 16 kHz has ratio 1/3 and step 3.
LinearInterpolator::LinearInterpolator(double ratio, std::uint32_t block) : step_(1.0 / ratio), block_(block) {}

void LinearInterpolator::convert(std::span<const float> input, std::vector<float>& out) {
  // Positions are global input indices; computing each from the output counter (rather than adding
  // the step up) keeps long streams free of accumulated drift.
  const double base = static_cast<double>(consumed_);
  const double last_index = base + static_cast<double>(block_) - 1.0;
  const float* in = input.data();
  for (;;) {
    const double pos = static_cast<double>(produced_) * step_;
    if (pos > last_index) break;
    const double local = pos - base;  // in [-1, block - 1]
    const double floor_pos = std::floor(local);
    const auto i = static_cast<std::int64_t>(floor_pos);
    const float frac = static_cast<float>(local - floor_pos);
    // Index -1 is the final sample of the previous block. With step 0.5 and blocks of 4, the first
    // block ends at position 3.0; the next output, at 3.5, has local -0.5 and blends last_ with
    // in[0] half and half.
    const float a = i < 0 ? last_ : in[i];
    float value = a;
    // A position exactly on the block's last sample has no right neighbour, so skipping the read
    // here keeps i + 1 inside the block.
    if (frac != 0.0f) {
      const float b = in[i + 1];
      value = a + (b - a) * frac;
    }
    out.push_back(value);
    ++produced_;
  }
  last_ = in[block_ - 1];
  consumed_ += block_;
}

StreamResampler StreamResampler::with_block(std::uint32_t input_rate, std::uint32_t output_rate, std::uint32_t block) {
  StreamResampler r;
  r.block_ = block;
  // Equal rates leave resampler_ empty, which makes process a plain copy and finish return
  // nothing.
  if (input_rate == output_rate) return r;
  r.ratio_ = static_cast<double>(output_rate) / static_cast<double>(input_rate);
  if (input_rate == 0 || output_rate == 0) {
    throw OvError::resample_failed(
        fmt::format("init resampler: invalid ratio {} for {} Hz to {} Hz (both rates must be positive)", r.ratio_,
                    input_rate, output_rate));
  }
  if (block == 0) throw OvError::resample_failed("init resampler: the block size must be positive");
  r.resampler_.emplace(r.ratio_, block);
  r.pending_.reserve(block);
  return r;
}

std::vector<float> StreamResampler::process(std::span<const float> samples) {
  if (!resampler_) return {samples.begin(), samples.end()};
  total_in_ += samples.size();
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(ratio_ * static_cast<double>(samples.size())) + 64);

  std::size_t at = 0;
  if (!pending_.empty()) {
    // With 1000 samples pending, a block of 1024 and 100 arriving, 24 complete the block and the
    // other 76 start the next.
    const std::size_t take = std::min<std::size_t>(block_ - pending_.size(), samples.size());
    pending_.insert(pending_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
    at = take;
    if (pending_.size() < block_) return out;
    resampler_->convert(pending_, out);
    pending_.clear();
  }
  while (samples.size() - at >= block_) {
    resampler_->convert(samples.subspan(at, block_), out);
    at += block_;
  }
  pending_.insert(pending_.end(), samples.begin() + static_cast<std::ptrdiff_t>(at), samples.end());
  total_out_ += out.size();
  return out;
}

std::vector<float> StreamResampler::finish() && {
  if (!resampler_ || pending_.empty()) return {};
  pending_.resize(block_, 0.0f);
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(ratio_ * block_) + 64);
  resampler_->convert(pending_, out);
  pending_.clear();
  // The output owed is the total input times the ratio, less what was already returned. For 1000
  // samples from 48 to 16 kHz, the padded block of 1024 yields 342 outputs, of which round(333.3)
  // = 333 are kept.
  const double wanted = std::round(ratio_ * static_cast<double>(total_in_)) - static_cast<double>(total_out_);
  const std::size_t keep = wanted <= 0.0 ? 0 : static_cast<std::size_t>(wanted);
  if (out.size() > keep) out.resize(keep);
  total_out_ += out.size();
  return out;
}

std::vector<float> resample_mono(std::span<const float> samples, std::uint32_t input_rate, std::uint32_t output_rate) {
  if (input_rate == output_rate || samples.empty()) return {samples.begin(), samples.end()};
  auto r = StreamResampler::with_block(input_rate, output_rate, 1024);
  auto out = r.process(samples);
  auto tail = std::move(r).finish();
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

}  // namespace pipeline::resample
