// One render callback of a playback stream: 512 stereo 16-bit frames, with translated speech queued
// (the translation output and the virtual microphone in Translate) and with the user's voice queued
// in Original. The rings are refilled outside the timing when they run low.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "audio/playback/playback.hpp"

namespace {

using pipeline::orchestrator::MicMode;
namespace playback = audio::playback;

constexpr std::size_t kFrames = 512;
constexpr std::uint32_t kRate = 48000;

void refill(rt::RingProducer<float>& tx) {
  std::vector<float> block(tx.free_space());
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.5f * float(std::sin(double(i) * 0.05));
  tx.push(block);
}

void BM_RenderSpeechI16(benchmark::State& state) {
  playback::RenderState st;
  auto [tx, rx] = rt::SpscRing<float>::make(playback::kSpeechRingSamples);
  st.speech = std::move(rx);
  st.sample_rate = kRate;
  st.channels = 2;
  refill(tx);
  std::array<std::int16_t, kFrames * 2> out{};
  for (auto _ : state) {
    if (tx.fill() < kFrames) {
      state.PauseTiming();
      refill(tx);
      state.ResumeTiming();
    }
    playback::render(st, std::span<std::int16_t>(out));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RenderSpeechI16);

void BM_RenderOriginalI16(benchmark::State& state) {
  playback::RenderState st;
  auto [tx, rx] = rt::SpscRing<float>::make(playback::kSpeechRingSamples);
  auto [vtx, vrx] = rt::SpscRing<playback::OriginalSample>::make(kRate);
  st.speech = std::move(rx);
  st.original = std::move(vrx);
  st.control = playback::OriginalControl{std::make_shared<std::atomic<MicMode>>(MicMode::Original),
                                         std::make_shared<std::atomic<std::uint64_t>>(3)};
  st.sample_rate = kRate;
  st.channels = 2;
  std::vector<playback::OriginalSample> voice(kRate / 2, {3, 0.25f});
  std::array<std::int16_t, kFrames * 2> out{};
  for (auto _ : state) {
    // The feeder keeps the ring a little over half a second ahead, as a fast microphone would.
    if (vtx.fill() < kFrames * 2) {
      state.PauseTiming();
      vtx.push(voice);
      state.ResumeTiming();
    }
    playback::render(st, std::span<std::int16_t>(out));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RenderOriginalI16);

}  // namespace
