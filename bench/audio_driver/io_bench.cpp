// One IO cycle of the virtual microphone as the server runs it: write 512 stereo frames to the
// output stream, then read them back from the input stream (WillDo, Begin, Do, End for each).
#include "platform/plugin_host/host.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using platform::plugin_host::CycleTimes;
using platform::plugin_host::PlugIn;

void BM_WriteReadCycle512Stereo(benchmark::State& state) {
  PlugIn plugin;
  plugin.load(OV_MICROPHONE_BUNDLE);
  const float gain = 0.5f;
  plugin.set_value(5, platform::plugin_host::address(kOvPropLevelScalarValue), gain);
  plugin.start_io(3);
  constexpr uint32_t frames = 512;
  std::vector<float> out(frames * 2, 0.25f), in(frames * 2);
  double t = 0;
  for (auto _ : state) {
    const CycleTimes times{t, t, t};
    plugin.write(3, 7, frames, times, out.data());
    plugin.read(3, 4, frames, times, in.data());
    benchmark::DoNotOptimize(in.data());
    t += frames;
  }
  plugin.stop_io(3);
  state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_WriteReadCycle512Stereo);

}  // namespace
