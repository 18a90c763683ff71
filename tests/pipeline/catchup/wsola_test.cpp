#include "pipeline/catchup/wsola.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace {

using pipeline::catchup::Wsola;

std::vector<float> sine(size_t n, double hz, double rate, float amp = 0.5f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = amp * static_cast<float>(std::sin(2 * std::numbers::pi * hz * i / rate));
  return v;
}

// Feeds `signal` in blocks at a fixed backlog and collects everything the processor returns.
std::vector<float> run(Wsola& w, const std::vector<float>& signal, float backlog, size_t block = 1920) {
  std::vector<float> out;
  for (size_t at = 0; at < signal.size(); at += block) {
    const size_t n = std::min(block, signal.size() - at);
    auto got = w.process_block({signal.data() + at, n}, backlog);
    out.insert(out.end(), got.begin(), got.end());
  }
  return out;
}

TEST(Wsola, BlocksPassUnchangedWithoutBacklogOrBelowTheCompressionThreshold) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-0.9f, 0.9f);
  std::vector<float> noise(48000);
  for (auto& x : noise) x = d(rng);
  // Below 2 s nothing is trimmed; at 3.1 s the speed creeps to ~1.0036, which must not compress.
  for (float backlog : {0.0f, 1.9f, 3.1f}) {
    Wsola w(48000);
    EXPECT_EQ(run(w, noise, backlog), noise) << "backlog " << backlog;
    EXPECT_LE(w.speed(), 1.005f);
  }
}

std::vector<float> speech_pause_speech(float hiss) {
  std::vector<float> signal(24000, 0.5f);
  signal.insert(signal.end(), 48000, hiss);
  signal.insert(signal.end(), 24000, 0.5f);
  return signal;
}

TEST(Wsola, LongPausesAreCutToTheKeptLengthWithFades) {
  const float hiss = 0.001f;  // quiet, but visible so the fades can be checked
  const auto signal = speech_pause_speech(hiss);
  Wsola w(48000);
  const auto out = run(w, signal, 2.5f);
  const size_t kept = 7680;
  ASSERT_EQ(out.size(), 24000 + kept + 24000);
  for (size_t k = 1; k <= kept; ++k) {
    const float expected = k > kept - 192 ? hiss * static_cast<float>(kept - k) / 192.0f : hiss;
    ASSERT_FLOAT_EQ(out[24000 + k - 1], expected) << "pause sample " << k;
  }
  const size_t speech = 24000 + kept;
  for (size_t k = 1; k < 192; ++k) ASSERT_FLOAT_EQ(out[speech + k - 1], 0.5f * k / 192.0f) << "fade-in " << k;
  EXPECT_FLOAT_EQ(out[speech + 191], 0.5f);
}

TEST(Wsola, FromFourSecondsThePauseKeptIsShorter) {
  // Above 3 s the speed also rises, so the kept pause comes out compressed as well: it must be at
  // most 120 ms and no shorter than 120 ms played at the top speed.
  const auto signal = speech_pause_speech(0.001f);
  Wsola w(48000);
  const auto out = run(w, signal, 4.0f);
  size_t run_len = 0, longest = 0;
  for (size_t i = 1000; i < out.size(); ++i) {
    run_len = std::fabs(out[i]) < 0.004f ? run_len + 1 : 0;
    longest = std::max(longest, run_len);
  }
  EXPECT_LE(longest, 5760u);
  EXPECT_GE(longest, 5760u * 4 / 5 - 480);
}

TEST(Wsola, SpeedRampsByHalfABlockAndReachesTheCapAfterThirteenBlocks) {
  Wsola w(48000);
  const auto tone = sine(1920 * 13, 440, 48000);
  for (int block = 1; block <= 13; ++block) {
    w.process_block({tone.data() + (block - 1) * 1920, 1920}, 12.0f);
    if (block < 13) {
      EXPECT_NEAR(w.speed(), 1.0f + 0.02f * block, 1e-5f) << block;
    }
  }
  EXPECT_FLOAT_EQ(w.speed(), 1.25f);
  w.flush();
  EXPECT_FLOAT_EQ(w.speed(), 1.0f);
}

TEST(Wsola, TargetSpeedFollowsTheBacklog) {
  struct Case {
    float backlog;
    float target;
  };
  for (const Case c : {Case{3.0f, 1.0f}, Case{6.5f, 1.125f}, Case{10.0f, 1.25f}, Case{30.0f, 1.25f}}) {
    Wsola w(48000);
    const auto tone = sine(48000 * 2, 440, 48000);
    run(w, tone, c.backlog);
    EXPECT_NEAR(w.speed(), c.target, 1e-5f) << c.backlog;
  }
}

TEST(Wsola, CompressionShortensByAFifthAndKeepsThePitch) {
  const double rate = 48000, hz = 440;
  const auto tone = sine(48000 * 20, hz, rate);
  Wsola w(48000);
  auto out = run(w, tone, 15.0f);
  auto tail = w.flush();
  out.insert(out.end(), tail.begin(), tail.end());

  const double ratio = static_cast<double>(out.size()) / tone.size();
  EXPECT_NEAR(ratio, 0.8, 0.01);

  // Count rising zero crossings over the steady part of the output.
  const size_t from = 48000, to = out.size() - 48000;
  size_t crossings = 0;
  for (size_t i = from + 1; i < to; ++i) crossings += out[i - 1] < 0.0f && out[i] >= 0.0f;
  const double measured = crossings * rate / static_cast<double>(to - from);
  EXPECT_NEAR(measured, hz, hz * 0.01);
}

// Primes the compressor with one frame (the template becomes input[H, 2H)) and buffers 300 more
// samples, too few for a hop, so the search can be probed on a known buffer.
void prime(Wsola& w, const std::vector<float>& sig) {
  ASSERT_EQ(w.process_block({sig.data(), 960}, 40.0f).size(), 480u);
  ASSERT_TRUE(w.process_block({sig.data() + 960, 300}, 40.0f).empty());
}

TEST(Wsola, SearchFindsTheContinuationAndPrefersTheEarliestOfEqualScores) {
  const size_t h = 480;
  {
    // A smooth aperiodic signal: the best frame is where the template was taken from.
    std::vector<float> sig(1920);
    for (size_t i = 0; i < sig.size(); ++i) {
      const double t = i / 48000.0;
      sig[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 203 * t) +
                                  0.3 * std::sin(2 * std::numbers::pi * 311 * t + 1) +
                                  0.2 * std::sin(2 * std::numbers::pi * 467 * t + 2));
    }
    Wsola w(48000);
    prime(w, sig);
    EXPECT_EQ(w.find_best_offset_bounded(h + 7, 240), h);
  }
  {
    // An exactly periodic signal (period 96): every period start scores the same.
    std::vector<float> period(96);
    for (size_t i = 0; i < 96; ++i) period[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * i / 96.0));
    std::vector<float> sig(1920);
    for (size_t i = 0; i < sig.size(); ++i) sig[i] = period[i % 96];
    Wsola w(48000);
    prime(w, sig);
    EXPECT_EQ(w.find_best_offset_bounded(560, 200), 384u);
  }
  {
    // A silent template returns the nominal position.
    std::vector<float> sig(1920, 0.0f);
    for (size_t i = 1000; i < sig.size(); ++i) sig[i] = 0.5f;
    Wsola w(48000);
    prime(w, sig);
    EXPECT_EQ(w.find_best_offset_bounded(500, 240), 500u);
  }
}

// The search sums in vector lanes over contiguous copies of its coarse samples; a plain running sum
// over the buffer itself must choose the same frames.
TEST(Wsola, SearchChoosesWhatPlainSumsChoose) {
  const size_t h = 480, stride = 4;
  std::mt19937 rng(11);
  std::normal_distribution<float> d(0.0f, 0.2f);
  for (int round = 0; round < 20; ++round) {
    std::vector<float> sig(1260);
    for (auto& x : sig) x = d(rng);
    Wsola w(48000);
    prime(w, sig);
    // What the compressor holds after priming: the template is sig[h, 2h).
    const auto score = [&](size_t c, size_t step) {
      float dot = 0.0f, energy = 0.0f;
      for (size_t i = 0; i < h; i += step) {
        dot += sig[h + i] * sig[c + i];
        energy += sig[c + i] * sig[c + i];
      }
      return dot / std::sqrt(energy + 1e-8f);
    };
    const auto reference = [&](size_t expected, size_t radius) {
      const size_t lo = expected > radius ? expected - radius : 0, hi = expected + radius;
      size_t best = expected;
      float top = -INFINITY;
      for (size_t c = lo; c <= hi; c += stride)
        if (const float sc = score(c, stride); sc > top) top = sc, best = c;
      const size_t from = std::max(best > stride ? best - stride : 0, lo), to = std::min(best + stride, hi);
      top = -INFINITY;
      for (size_t c = from; c <= to; ++c)
        if (const float sc = score(c, 1); sc > top) top = sc, best = c;
      return best;
    };
    for (auto [expected, radius] : {std::pair<size_t, size_t>{700, 60}, {540, 17}, {30, 120}, {500, 240}}) {
      EXPECT_EQ(w.find_best_offset_bounded(expected, radius), reference(expected, radius))
          << "round " << round << " at " << expected << "±" << radius;
    }
  }
}

TEST(Wsola, FlushWhileCompressingWithLittleInputFadesOutOneHop) {
  Wsola w(48000);
  const auto tone = sine(960, 440, 48000);
  // Exactly one frame primes the compressor: one hop comes out, the rest stays buffered.
  auto first = w.process_block(tone, 40.0f);
  EXPECT_EQ(first.size(), 480u);
  auto tail = w.flush();
  ASSERT_EQ(tail.size(), 480u);
  EXPECT_NEAR(tail.back(), 0.0f, 0.01f);
  EXPECT_FLOAT_EQ(w.speed(), 1.0f);
  // The next clip starts at normal speed, untouched.
  auto next = w.process_block(tone, 0.5f);
  EXPECT_EQ(std::vector<float>(next.begin(), next.end()), tone);
}

TEST(Wsola, ReturnsToPassThroughWithACrossFadeAndLosesNoAudio) {
  Wsola w(48000);
  const auto tone = sine(48000 * 4, 300, 48000);
  auto out = run(w, {tone.begin(), tone.begin() + 48000 * 2}, 12.0f);
  const size_t compressed = out.size();
  // The backlog drops: the speed ramps down, then the buffered input is handed back.
  auto rest = run(w, {tone.begin() + 48000 * 2, tone.end()}, 0.5f);
  out.insert(out.end(), rest.begin(), rest.end());
  EXPECT_LE(w.speed(), 1.005f);
  EXPECT_LT(compressed, 48000u * 2);
  // Once back in pass-through the final blocks come out exactly as they went in.
  ASSERT_GE(out.size(), 1920u);
  for (size_t i = 1; i <= 1920; ++i) ASSERT_EQ(out[out.size() - i], tone[tone.size() - i]);
}

}  // namespace
