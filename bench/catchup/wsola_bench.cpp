// Catch-up cost per second of 48 kHz speech, in compression at the top speed and in pass-through,
// beside a general-purpose time stretcher doing the same tempo change on the same signal.
#include <benchmark/benchmark.h>
#include <soundtouch/SoundTouch.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "pipeline/catchup/wsola.hpp"

namespace {

constexpr int kRate = 48000;
constexpr size_t kBlock = 1920;  // the writer's 40 ms block

// Ten seconds of a voiced, amplitude-modulated signal with short gaps, roughly like speech.
const std::vector<float>& speech() {
  static const std::vector<float> signal = [] {
    std::vector<float> s(kRate * 10);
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

void run_wsola(benchmark::State& state, float backlog) {
  const auto& s = speech();
  for (auto _ : state) {
    pipeline::catchup::Wsola w(kRate);
    size_t produced = 0;
    for (size_t at = 0; at + kBlock <= s.size(); at += kBlock)
      produced += w.process_block({s.data() + at, kBlock}, backlog).size();
    produced += w.flush().size();
    benchmark::DoNotOptimize(produced);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s.size()));
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations() * s.size()) / kRate, benchmark::Counter::kIsRate);
}

void BM_WsolaCompress(benchmark::State& state) { run_wsola(state, 15.0f); }
void BM_WsolaPassThrough(benchmark::State& state) { run_wsola(state, 0.5f); }

void BM_SoundTouchTempo125(benchmark::State& state) {
  const auto& s = speech();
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
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s.size()));
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations() * s.size()) / kRate, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_WsolaCompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WsolaPassThrough)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoundTouchTempo125)->Unit(benchmark::kMillisecond);

}  // namespace
