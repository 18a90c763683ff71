// One 4096-frame 48 kHz stereo interleaved buffer through the microphone's conversion to 16 kHz
// mono: the first-channel copy, the output buffer and the conversion.
#include <benchmark/benchmark.h>

#include <cmath>

#include "audio/native/microphone_pcm.hpp"

namespace {

namespace av = platform::audio::av;

void BM_ConsumeStereo48k(benchmark::State& state) {
  auto format = av::Format::make(av::CommonFormat::Float32, 48000, 2, true);
  auto buffer = av::PcmBuffer::create(*format, 4096);
  buffer->set_frame_length(4096);
  auto* data = static_cast<float*>(buffer->buffers()[0].data);
  for (int i = 0; i < 4096 * 2; ++i) data[i] = 0.3f * float(std::sin(double(i / 2) * 0.06));
  audio::native::OVMicrophonePCM pcm;
  std::size_t delivered = 0;
  auto deliver = [&](const av::PcmBuffer& b) { delivered += b.frame_length(); };
  for (auto _ : state) {
    if (!pcm.consume(buffer.get(), deliver, nullptr)) state.SkipWithError("conversion failed");
  }
  benchmark::DoNotOptimize(delivered);
  state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_ConsumeStereo48k);

}  // namespace
