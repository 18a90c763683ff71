// One log line through the redaction, as every line of the logger pays it: 200 characters with
// ten registered credentials: nothing to replace, a typical failure, and a worst case.
#include <benchmark/benchmark.h>

#include <string>

#include "diagnostics/redact.hpp"

namespace {

void register_ten() {
  static bool done = [] {
    for (int i = 0; i < 10; ++i) diagnostics::register_secret("sk-bench-" + std::to_string(i) + "-Zx81QpLm");
    return true;
  }();
  (void)done;
}

std::string sized(std::string s) {
  s.resize(200, '.');
  return s;
}

void BM_RedactCleanLine(benchmark::State& state) {
  register_ten();
  const std::string line = sized(
      "op=1234 command=bridge_start failed elapsed_ms=5321 reason=audio device error: the output stream on "
      "the virtual microphone could not be opened (device busy), retrying with the default route ");
  for (auto _ : state) benchmark::DoNotOptimize(diagnostics::redact(line));
  state.SetLabel(std::to_string(line.size()) + " bytes");
}
BENCHMARK(BM_RedactCleanLine);

void BM_RedactLineWithOneKeyAndOneHeader(benchmark::State& state) {
  register_ten();
  const std::string line = sized(
      "openai chat request failed status=401 body={error: invalid key sk-bench-5-Zx81QpLm} "
      "headers: authorization=Bearer-token-value, retry_after=2 model=gpt-4o-mini attempt=2 of 3 ");
  for (auto _ : state) benchmark::DoNotOptimize(diagnostics::redact(line));
  state.SetLabel(std::to_string(line.size()) + " bytes");
}
BENCHMARK(BM_RedactLineWithOneKeyAndOneHeader);

// Worst case: two secrets, five pattern matches and a line break in one line.
void BM_RedactLineWithSecretsAndPatterns(benchmark::State& state) {
  register_ten();
  const std::string line = sized(
      "POST https://api.example.com/v1/chat?key=abc failed: Authorization: Bearer sk-bench-3-Zx81QpLm "
      "{\"text\":\"hello there\"} api_key=sk-bench-7-Zx81QpLm\nretry ");
  for (auto _ : state) benchmark::DoNotOptimize(diagnostics::redact(line));
  state.SetLabel(std::to_string(line.size()) + " bytes");
}
BENCHMARK(BM_RedactLineWithSecretsAndPatterns);

}  // namespace
