// Throughput of the live audio queue with 20 ms chunks (320 samples at 16 kHz): a batch of sends
// followed by receiving the batch in one task, so the runtime hand-off is paid once per batch.
#include <benchmark/benchmark.h>

#include "pipeline/live_audio/live_audio.hpp"
#include "rt/task.hpp"

namespace {

using namespace pipeline::live_audio;

constexpr std::size_t kChunk = 320;
constexpr int kBatch = 64;  // 1.28 s of audio: below the 2 s bound, so nothing is dropped

rt::Task<std::size_t> drain(Receiver& rx, int n) {
  std::size_t got = 0;
  for (int i = 0; i < n; ++i) got += (co_await rx.recv())->samples.size();
  co_return got;
}

void BM_LiveAudio_PushPop20ms(benchmark::State& state) {
  auto [tx, rx] = channel();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) tx.send(std::vector<float>(kChunk, 0.25f));
    benchmark::DoNotOptimize(rt::block_on(drain(rx, kBatch)));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_LiveAudio_PushPop20ms);

void BM_LiveAudio_PushOnly20ms(benchmark::State& state) {
  // A session that fell behind: every send has to drop the oldest chunk.
  auto [tx, rx] = channel();
  for (auto _ : state) tx.send(std::vector<float>(kChunk, 0.25f));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LiveAudio_PushOnly20ms);

}  // namespace
