// Throughput of the sample ring between two threads: the producer pushes 32-bit float blocks of 160
// samples (10 ms at 16 kHz), the consumer pops blocks of the same size, as the audio callbacks and
// feeders do. Reported as samples per second through the ring: what the consumer took while the
// producer was timed. Either side that finds the ring full or empty pauses before trying again, so
// neither keeps the other's index line busy, and no round waits for the ring to drain.

#include "rt/spsc_ring.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kBlock = 160;

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

void BM_SpscRingFloatBlocks(benchmark::State& state) {
  const std::size_t capacity = static_cast<std::size_t>(state.range(0));
  const std::size_t per_iteration = kBlock * 1024;
  auto [prod, cons] = rt::SpscRing<float>::make(capacity);
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> consumed{0};

  std::thread consumer([&cons = cons, &stop, &consumed] {
    std::vector<float> out(kBlock);
    std::size_t total = 0;
    float sink = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      std::size_t n = cons.pop(out);
      if (n == 0) {
        pause();
        continue;
      }
      sink += out[n - 1];
      total += n;
      consumed.store(total, std::memory_order_release);
    }
    benchmark::DoNotOptimize(sink);
  });

  std::vector<float> block(kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) block[i] = static_cast<float>(i);
  for (auto _ : state) {
    for (std::size_t sent = 0; sent < per_iteration;) {
      const std::size_t n = prod.push(std::span<const float>(block.data(), kBlock));
      if (n == 0) pause();
      sent += n;
    }
  }
  const std::size_t through = consumed.load(std::memory_order_acquire);
  stop = true;
  consumer.join();
  state.SetItemsProcessed(static_cast<int64_t>(through));
  state.counters["Msamples"] = benchmark::Counter(static_cast<double>(through) / 1e6, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_SpscRingFloatBlocks)->Arg(16000)->Arg(160000)->UseRealTime()->Unit(benchmark::kMillisecond);
