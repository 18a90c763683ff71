/*
 * The tests check a streaming resampler that collects input into fixed blocks and interpolates
 * linearly between samples, and a one-shot function for a whole buffer. Chunks go through process,
 * which returns output once a block is full and keeps the rest pending; finish then consumes the
 * resampler and returns the tail. Most inputs are ramps whose values equal their positions, so an
 * output value tells which input position it was read from.
 */
#include "pipeline/resample/resample.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace {

using pipeline::resample::resample_mono;
using pipeline::resample::StreamResampler;

// A start equal to the number of samples already fed continues the ramp across chunks. Floats hold
// whole numbers exactly up to 2^24, far above the lengths used here.
std::vector<float> ramp(std::size_t n, float start = 0.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST(StreamResampler, EqualRatesPassThroughChunkByChunk) {
  auto r = StreamResampler::with_block(16000, 16000, 1024);
  EXPECT_TRUE(r.is_passthrough());
  const std::vector<float> a{1, 2, 3};
  const std::vector<float> b{4};
  EXPECT_EQ(r.process(a), a);
  EXPECT_EQ(r.process(b), b);
  EXPECT_TRUE(std::move(r).finish().empty());
}

TEST(StreamResampler, ZeroRatesFailAtConstructionUnlessEqual) {
  // Either side being zero is refused before any audio is fed; equal zero rates pass below because
  // nothing has to be converted.
  for (auto [in, out] : {std::pair{24000u, 0u}, std::pair{0u, 16000u}}) {
    try {
      StreamResampler::with_block(in, out, 1024);
      FAIL() << in << " -> " << out;
    } catch (const OvError& e) {
      EXPECT_EQ(e.kind(), OvError::Kind::ResampleFailed);
      EXPECT_THAT(e.what(), testing::StartsWith("resample error: init resampler: "));
    }
  }
  EXPECT_TRUE(StreamResampler::with_block(0, 0, 1024).is_passthrough());
}

TEST(StreamResampler, HoldsInputUntilTheBlockFills) {
  auto r = StreamResampler::with_block(16000, 48000, 1024);
  EXPECT_TRUE(r.process(ramp(1000)).empty());
  EXPECT_EQ(r.pending(), 1000u);
  const auto out = r.process(ramp(100, 1000));
  // One block of 1024 at ×3: 3070 positions fall inside the first block (the last one needs the
  // following sample), the next 2 wait for the following block.
  EXPECT_EQ(out.size(), 3070u);
  // 1100 samples fed less the block of 1024.
  EXPECT_EQ(r.pending(), 76u);
}

TEST(StreamResampler, InterpolatesLinearlyAndContinuesAcrossBlocks) {
  // A ramp upsampled ×2 is the ramp at half steps, including across the block edge.
  auto r = StreamResampler::with_block(24000, 48000, 8);
  auto out = r.process(ramp(8));
  auto more = r.process(ramp(8, 8));
  out.insert(out.end(), more.begin(), more.end());
  // 16 samples at ×2 would make 32 positions, but the last, 15.5, needs sample 16, which has not
  // arrived.
  ASSERT_EQ(out.size(), 31u);
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], 0.5f * static_cast<float>(i)) << i;

  // Downsampling ×1/3 picks every third sample.
  auto d = StreamResampler::with_block(48000, 16000, 9);
  EXPECT_THAT(d.process(ramp(9)), testing::ElementsAre(0.0f, 3.0f, 6.0f));
}

TEST(StreamResampler, ExactMultipleOfBlockLeavesNothingToFinish) {
  auto r = StreamResampler::with_block(24000, 48000, 1024);
  EXPECT_FALSE(r.process(ramp(2048)).empty());
  // 2048 is two full blocks, so no input is left over for finish to work on.
  EXPECT_EQ(r.pending(), 0u);
  EXPECT_TRUE(std::move(r).finish().empty());
}

TEST(StreamResampler, WholeStreamLengthIsRoundedRatioTimesInput) {
  struct Case {
    std::uint32_t in, out;
    std::size_t samples;
    std::vector<std::size_t> chunks;
  };
  // Most lengths test the rounding: 1001 / 3 = 333.67 gives 334, and 333 × 1.5 = 499.5 rounds up
  // to 500. None is a multiple of the 1024 block, so input is still pending when finish is called.
  const Case cases[] = {
      {24000, 48000, 48000, {48000}},
      {48000, 16000, 1001, {1, 500, 500}},
      {44100, 16000, 44101, {441, 44100 - 441, 1}},
      {16000, 24000, 333, {333}},
      {16000, 44100, 5000, {1023, 1, 3976}},
  };
  for (const auto& c : cases) {
    auto r = StreamResampler::with_block(c.in, c.out, 1024);
    std::size_t total = 0;
    float next = 0;
    for (auto n : c.chunks) {
      total += r.process(ramp(n, next)).size();
      next += static_cast<float>(n);
    }
    total += std::move(r).finish().size();
    const double ratio = static_cast<double>(c.out) / c.in;
    // The sum over process and finish must not depend on how the input was cut into chunks.
    EXPECT_EQ(total, static_cast<std::size_t>(std::round(ratio * static_cast<double>(c.samples))))
        << c.in << " -> " << c.out;
  }
}

TEST(ResampleMono, OneShotLengthsAndShortcuts) {
  const auto up = resample_mono(ramp(48000), 24000, 48000);
  ASSERT_EQ(up.size(), 96000u);
  // At twice the rate, output 95000 lies at input position 47500, near the end, so a drift over
  // many blocks would show.
  EXPECT_FLOAT_EQ(up[95000], 47500.0f);

  EXPECT_TRUE(resample_mono({}, 24000, 48000).empty());
  const std::vector<float> same{1, 2};
  // Equal rates return the input as it is, even when both are zero; a single zero rate throws.
  EXPECT_EQ(resample_mono(same, 0, 0), same);
  EXPECT_THROW(resample_mono(same, 24000, 0), OvError);
}

}  // namespace
