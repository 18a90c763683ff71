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

#include <atomic>
#include <filesystem>

#include "platform/webview/headless/headless.hpp"
#include "rt/task.hpp"

namespace {

namespace wv = platform::webview;

// One whole feeder turn of 1024 samples in the given mode, with the recording already at its cap
// when `capped`.
void feeder_turn(benchmark::State& state, orc::MicMode mode, bool capped) {
  const auto dir = std::filesystem::temp_directory_path() / "ov-feeder-bench";
  std::filesystem::create_directories(dir);
  wv::AppConfig config;
  config.identity = {"Bench", "0.1.0", "org.example.bench", "", "bench"};
  wv::WindowConfig main;
  main.label = "main";
  config.windows = {main};
  wv::Builder builder;
  builder.paths({dir / "data", dir / "cache", dir / "logs", dir / "tmp", dir / "res", dir / "run"});
  auto app = builder.build(std::move(config), {}, std::make_unique<wv::headless::HeadlessBackend>());

  auto [mic_tx, mic_rx] = rt::SpscRing<float>::make(16000);
  auto [voice_tx, voice_rx] = rt::SpscRing<orc::OriginalSample>::make(48000);
  orc::FeederInputs in(app.handle());
  in.settings.engine = settings::EngineMode::RealtimeOpenai;
  in.capture = std::move(mic_rx);
  in.output_rate = 48000;
  in.running = std::make_shared<std::atomic<bool>>(true);
  in.mic_mode = std::make_shared<std::atomic<orc::MicMode>>(mode);
  in.mode_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  in.original_producer = std::move(voice_tx);
  orc::Feeder feeder(std::move(in));
  const std::vector<float> chunk(1024, 0.25f);
  std::vector<orc::OriginalSample> sink(48000);
  if (capped) {
    for (int i = 0; i < 9375; ++i) {
      mic_tx.push(chunk);
      rt::block_on(feeder.turn());
    }
  }
  for (auto _ : state) {
    mic_tx.push(chunk);
    rt::block_on(feeder.turn());
    state.PauseTiming();
    voice_rx.pop(sink);
    state.ResumeTiming();
  }
}
BENCHMARK_CAPTURE(feeder_turn, translate_uncapped, orc::MicMode::Translate, false);
BENCHMARK_CAPTURE(feeder_turn, translate_at_cap, orc::MicMode::Translate, true);
BENCHMARK_CAPTURE(feeder_turn, original, orc::MicMode::Original, false);

}  // namespace
