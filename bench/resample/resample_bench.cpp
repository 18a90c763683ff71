// Conversion speed of the stream resampler on the two hottest paths: realtime speech (24 kHz) to
// a 48 kHz output device, and 48 kHz capture down to the 16 kHz the engines take. Items are input
// samples; the real-time factor is items/s divided by the input rate.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "pipeline/resample/resample.hpp"

namespace {

void convert(benchmark::State& state, std::uint32_t in_rate, std::uint32_t out_rate) {
  // 20 ms chunks of a tone, as the feeders and sessions hand them over.
  const std::size_t chunk = in_rate / 50;
  std::vector<float> input(chunk);
  for (std::size_t i = 0; i < chunk; ++i) input[i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
  auto r = pipeline::resample::StreamResampler::with_block(in_rate, out_rate, 1024);
  for (auto _ : state) {
    auto out = r.process(input);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * chunk));
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations() * chunk) / in_rate, benchmark::Counter::kIsRate);
}

void BM_Resample_24k_to_48k(benchmark::State& state) { convert(state, 24000, 48000); }
void BM_Resample_48k_to_16k(benchmark::State& state) { convert(state, 48000, 16000); }
BENCHMARK(BM_Resample_24k_to_48k);
BENCHMARK(BM_Resample_48k_to_16k);

}  // namespace
