// One IO cycle of the meeting-audio tap: 512 interleaved stereo float frames mixed down to mono and
// pushed into the capture's ring through its sample callback. The ring is emptied outside the timing
// when it runs low.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "audio/native/process_capture.hpp"
#include "audio/process/native/capture.hpp"

namespace {

namespace hal = platform::audio::hal;
namespace pn = audio::process::native;

constexpr std::uint32_t kFrames = 512;

void BM_ProcessIOStereo512(benchmark::State& state) {
  std::vector<float> block(kFrames * 2);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.3f * float(std::sin(double(i / 2) * 0.06));
  hal::Buffer buffer{2, std::uint32_t(block.size() * sizeof(float)), block.data()};
  hal::BufferList list{1, &buffer};

  auto [producer, consumer] = rt::SpscRing<float>::make(pn::kProcessRingSamples);
  pn::Receiver receiver(std::move(producer));
  auto rt = std::make_unique<audio::native::ProcessRealtime>();
  rt->callback = &pn::receive;
  rt->context = &receiver;
  rt->active.store(1);
  for (auto _ : state) {
    if (receiver.producer.free_space() < kFrames) {
      state.PauseTiming();
      consumer.clear();
      state.ResumeTiming();
    }
    audio::native::process_io(1, nullptr, &list, nullptr, nullptr, nullptr, rt.get());
  }
  benchmark::DoNotOptimize(receiver.frames.load());
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_ProcessIOStereo512);

}  // namespace
