#pragma once
// What the realtime session tests share: a headless application that records "caption" and
// "audio-warning" events, a live queue and the session's timing on one manual clock, a clip whose
// samples the test reads back, and a scope that ends the session task.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/capture_log.hpp"
#include "pipeline/live_audio/live_audio.hpp"
#include "pipeline/orchestrator/playback_queue.hpp"
#include "pipeline/s2s/realtime_runner.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/task_scope.hpp"

namespace pipeline::s2s::testing {

using namespace std::chrono_literals;
using platform::webview::Json;

struct RealtimeFixture : test_support::AppFixture {
  diagnostics::testing::CaptureLog log;
  std::atomic<Instant::rep> ticks{0};
  RunningFlag running = std::make_shared<std::atomic<bool>>(true);
  std::pair<orchestrator::PlaybackQueue, rt::Receiver<orchestrator::ClipRx>> playback =
      orchestrator::PlaybackQueue::create();
  std::optional<orchestrator::ClipTx> clip = playback.first.reserve_slot(false);
  std::optional<live_audio::Sender> tx;
  std::optional<live_audio::Receiver> rx;
  std::mutex mu;
  std::vector<Json> captions;
  std::vector<Json> warnings;
  platform::webview::AppHandle app = build();
  std::optional<orchestrator::ClipRx> clip_rx;
  std::vector<float> heard;
  test_support::TaskScope scope;  // last: ends the session before the rest goes

  RealtimeFixture() {
    auto [s, r] = live_audio::channel([this] { return now(); });
    tx.emplace(std::move(s));
    rx.emplace(std::move(r));
    app.listen("caption", [this](const Json& p) {
      std::lock_guard lock(mu);
      captions.push_back(p);
    });
    app.listen("audio-warning", [this](const Json& p) {
      std::lock_guard lock(mu);
      warnings.push_back(p);
    });
  }

  Instant now() const { return Instant(Instant::duration(ticks.load())); }
  void advance(std::chrono::milliseconds d) { ticks += std::chrono::duration_cast<Instant::duration>(d).count(); }

  // Short real waits; deadlines on the manual clock.
  RealtimeTiming timing() {
    RealtimeTiming t;
    t.now = [this] { return now(); };
    t.tick = 2ms;
    t.backoff_second = 1ms;
    return t;
  }

  std::vector<Json> caption_events() {
    std::lock_guard lock(mu);
    return captions;
  }
  std::size_t warning_count() {
    std::lock_guard lock(mu);
    return warnings.size();
  }
  // Every sample the clip received so far.
  std::vector<float> clip_samples() {
    while (auto c = playback.second.try_recv()) clip_rx.emplace(std::move(*c));
    if (clip_rx)
      while (auto chunk = clip_rx->samples.try_recv()) heard.insert(heard.end(), chunk->begin(), chunk->end());
    return heard;
  }
  std::size_t count_lines(std::string_view text) {
    std::size_t n = 0;
    for (const auto& m : log.messages())
      if (m.find(text) != std::string::npos) ++n;
    return n;
  }
  bool wait_line(std::string_view text, std::size_t n = 1) {
    return test_support::eventually([&] { return count_lines(text) >= n; });
  }
  void close_input() { tx.reset(); }
};

// Signed 16-bit little-endian PCM of a constant, Base64.
inline std::string speech_b64(std::size_t samples, float value) {
  return pcm16_base64(std::vector<float>(samples, value));
}

}  // namespace pipeline::s2s::testing
