// The push-to-talk recording's cost per 1024-sample turn, below and at its 600 s cap: at the cap
// the newest samples overwrite the oldest in place, so a capped turn costs what an uncapped one does.

#include <benchmark/benchmark.h>

#include <vector>

#include "pipeline/orchestrator/feeder.hpp"

namespace {

namespace orc = pipeline::orchestrator;

void turn_below_cap(benchmark::State& state) {
  const std::vector<float> chunk(1024, 0.25f);
  orc::SourceRecording recording;
  std::size_t turns = 0;
  for (auto _ : state) {
    recording.append(chunk);
    if (++turns == 8000) {  // stay below the cap, outside the timing
      state.PauseTiming();
      recording.clear();
      turns = 0;
      state.ResumeTiming();
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(turn_below_cap);

void turn_at_cap(benchmark::State& state) {
  const std::vector<float> chunk(1024, 0.25f);
  orc::SourceRecording recording;
  const std::vector<float> minute(960'000, 0.1f);
  for (int i = 0; i < 10; ++i) recording.append(minute);
  for (auto _ : state) {
    recording.append(chunk);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(turn_at_cap);

}  // namespace
