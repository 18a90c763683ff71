// Catch-up cost per second of 48 kHz audio at the top speed, beside a general-purpose time
// stretcher doing the same tempo change (1.25x) on the same signal, so both do equal work:
//   speech  - the engine self-test phrase (espeak-ng), its pauses shortened to 100 ms so that pause
//             trimming never removes anything and every sample is time-stretched;
//   sine    - a steady 220 Hz tone;
//   gapped  - a modulated tone that is silent half the time (much of it is trimmed, not stretched).
// Pass-through is measured on the speech alone.
#include <benchmark/benchmark.h>
#include <soundtouch/SoundTouch.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "pipeline/catchup/wsola.hpp"
#include "pipeline/s2s/test_phrase.hpp"

namespace {

constexpr int kRate = 48000;
constexpr size_t kBlock = 1920;  // the writer's 40 ms block
constexpr size_t kSeconds = 10;

// Repeats `piece` to fill kSeconds.
std::vector<float> tiled(const std::vector<float>& piece) {
  std::vector<float> s;
  s.reserve(kRate * kSeconds);
  while (s.size() < kRate * kSeconds) s.insert(s.end(), piece.begin(), piece.end());
  s.resize(kRate * kSeconds);
  return s;
}

const std::vector<float>& speech() {
  static const std::vector<float> signal = [] {
    const auto phrase = pipeline::s2s::test_phrase_samples();  // 16 kHz
    // To 48 kHz by linear interpolation, then every quiet run cut to 100 ms.
    std::vector<float> up;
    for (size_t i = 0; i + 1 < phrase.size(); ++i) {
      for (int k = 0; k < 3; ++k) up.push_back(phrase[i] + (phrase[i + 1] - phrase[i]) * static_cast<float>(k) / 3.0f);
    }
    std::vector<float> voiced;
    size_t quiet = 0;
    for (float x : up) {
      quiet = std::fabs(x) < 0.004f ? quiet + 1 : 0;
      if (quiet <= kRate / 10) voiced.push_back(x);
    }
    return tiled(voiced);
  }();
  return signal;
}

const std::vector<float>& sine() {
  static const std::vector<float> signal = [] {
    std::vector<float> s(kRate * kSeconds);
    for (size_t i = 0; i < s.size(); ++i) {
      s[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 220 * static_cast<double>(i) / kRate));
    }
    return s;
  }();
  return signal;
}

const std::vector<float>& gapped() {
  static const std::vector<float> signal = [] {
    std::vector<float> s(kRate * kSeconds);
    for (size_t i = 0; i < s.size(); ++i) {
      const double t = static_cast<double>(i) / kRate;
      const double env = std::max(0.0, std::sin(2 * std::numbers::pi * 2.5 * t));
      const double voice = 0.5 * std::sin(2 * std::numbers::pi * 140 * t) +
                           0.3 * std::sin(2 * std::numbers::pi * 280 * t + 0.5) +
                           0.15 * std::sin(2 * std::numbers::pi * 910 * t + 1.0);
      s[i] = static_cast<float>(env * voice);
    }
    return s;
  }();
  return signal;
}

using Signal = const std::vector<float>& (*)();

void report(benchmark::State& state, const std::vector<float>& s) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s.size()));
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations() * s.size()) / kRate, benchmark::Counter::kIsRate);
}

void run_wsola(benchmark::State& state, Signal signal, float backlog) {
  const auto& s = signal();
  for (auto _ : state) {
    pipeline::catchup::Wsola w(kRate);
    size_t produced = 0;
    for (size_t at = 0; at + kBlock <= s.size(); at += kBlock)
      produced += w.process_block({s.data() + at, kBlock}, backlog).size();
    produced += w.flush().size();
    benchmark::DoNotOptimize(produced);
  }
  report(state, s);
}

void run_soundtouch(benchmark::State& state, Signal signal) {
  const auto& s = signal();
  std::vector<float> out(kBlock * 4);
  for (auto _ : state) {
    soundtouch::SoundTouch st;
    st.setSampleRate(kRate);
    st.setChannels(1);
    st.setTempo(1.25);
    size_t produced = 0;
    for (size_t at = 0; at + kBlock <= s.size(); at += kBlock) {
      st.putSamples(s.data() + at, kBlock);
      while (unsigned n = st.receiveSamples(out.data(), static_cast<unsigned>(out.size()))) produced += n;
    }
    st.flush();
    while (unsigned n = st.receiveSamples(out.data(), static_cast<unsigned>(out.size()))) produced += n;
    benchmark::DoNotOptimize(produced);
  }
  report(state, s);
}

// A 15 s backlog holds the top speed after the first half second.
BENCHMARK_CAPTURE(run_wsola, speech_compress, speech, 15.0f)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_soundtouch, speech_tempo125, speech)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_wsola, sine_compress, sine, 15.0f)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_soundtouch, sine_tempo125, sine)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_wsola, gapped_compress, gapped, 15.0f)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_soundtouch, gapped_tempo125, gapped)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_wsola, speech_pass_through, speech, 0.5f)->Unit(benchmark::kMillisecond);

}  // namespace
