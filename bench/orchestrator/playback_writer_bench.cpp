// One minute of 48 kHz speech through the playback path: queue, writer, catch-up and speech ring,
// with a render side that drains the ring as fast as it fills. The writer's pacing waits are cut to
// nothing so the figure is the path's own cost.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <thread>

#include "pipeline/orchestrator/playback_writer.hpp"
#include "platform/webview/headless/headless.hpp"

namespace {

namespace wv = platform::webview;
using namespace pipeline::orchestrator;

constexpr std::uint32_t kRate = 48000;

wv::App make_app(const std::filesystem::path& dir) {
  wv::AppConfig config;
  config.identity = {"Bench", "0.1.0", "org.example.bench", "", "bench"};
  wv::WindowConfig main;
  main.label = "main";
  config.windows = {main};
  wv::Builder builder;
  builder.paths({dir / "data", dir / "cache", dir / "logs", dir / "tmp", dir / "res"});
  return builder.build(std::move(config), {}, std::make_unique<wv::headless::HeadlessBackend>());
}

void BM_WriterOneMinute(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "ov-writer-bench";
  std::filesystem::create_directories(dir);
  auto app = make_app(dir);
  std::vector<float> chunk(kRate / 25);
  for (std::size_t i = 0; i < chunk.size(); ++i)
    chunk[i] = 0.4f * static_cast<float>(std::sin(2 * std::numbers::pi * 180 * i / kRate));
  const std::size_t chunks = 60 * 25;
  const std::size_t total = chunks * chunk.size();

  for (auto _ : state) {
    auto [queue, clips] = PlaybackQueue::create();
    auto [prod, cons] = rt::SpscRing<float>::make(1'440'000);
    auto running = std::make_shared<std::atomic<bool>>(true);
    PlaybackWriterArgs args{app.handle(), 1,    Direction::Outgoing, queue, std::move(clips), std::move(prod),
                            running,      kRate};
    args.timing = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    auto writer = rt::spawn(run_playback_writer(std::move(args)));

    auto clip = queue.reserve_slot(false);
    for (std::size_t i = 0; i < chunks; ++i) clip->send(chunk);
    clip.reset();
    // Catch-up shortens the minute, so its end is found by a marker clip played after it.
    auto marker = queue.reserve_slot(false);
    marker->send(std::vector<float>(kRate / 25, 2.0f));
    marker.reset();
    std::vector<float> out(8192);
    bool done = false;
    while (!done) {
      const auto n = cons.pop(out);
      for (std::size_t i = 0; i < n && !done; ++i) done = out[i] == 2.0f;
      if (n == 0) std::this_thread::yield();
    }
    running->store(false);
    writer.abort();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * total));
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations() * total) / kRate, benchmark::Counter::kIsRate);
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_WriterOneMinute)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
