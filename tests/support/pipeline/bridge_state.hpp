#pragma once
// What the bridge's own tests need of the application around it: an application state holding a
// running bridge the way the start command leaves it (so an audio-fault stop has something to stop),
// and a monotonic clock that moves only when a test or a scripted sleep moves it.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "pipeline/orchestrator/bridge_handle.hpp"
#include "rt/channel.hpp"
#include "rt/task.hpp"
#include "state/app_state.hpp"

namespace test_support {

// Puts a handle over `cells` into the state's slot and sets the running status; returns the
// bridge's generation.
inline std::uint64_t store_running_bridge(state::AppState& st, const platform::webview::AppHandle& app,
                                          const pipeline::orchestrator::BridgeCells& cells) {
  st.set_status(app, {"Waiting for meeting audio.", std::nullopt, state::Phase::Waiting});
  st.set_status(app, {"Opening audio devices…", std::nullopt, state::Phase::Starting});
  auto queue = rt::unbounded_channel<pipeline::orchestrator::Injected>();
  auto h = std::make_unique<pipeline::orchestrator::BridgeHandle>(cells, std::move(queue.first));
  {
    auto g = st.inner.lock();
    state::AppState::store_bridge(g, std::move(h));
  }
  st.set_status(app, {"Orvenna running.", std::nullopt, state::Phase::Running});
  return st.status().generation;
}

// A steady clock moved by hand. `sleep()` gives a sleep hook that moves the clock by the time asked
// for, counts the sleeps and calls `on_sleep(n)` with the count before yielding once.
class ManualTime : public std::enable_shared_from_this<ManualTime> {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  Instant now() const { return Instant(std::chrono::nanoseconds(ns_.load())); }
  void advance(std::chrono::nanoseconds d) { ns_.fetch_add(d.count()); }
  void set(std::chrono::nanoseconds at) { ns_.store(at.count()); }
  int sleeps() const { return sleeps_.load(); }

  std::function<Instant()> clock() {
    auto self = shared_from_this();
    return [self] { return self->now(); };
  }
  std::function<rt::Task<void>(std::chrono::nanoseconds)> sleep() {
    auto self = shared_from_this();
    return [self](std::chrono::nanoseconds d) { return pause(self, d); };
  }

  // Runs inside the sleep, after the clock moved; set before the sleeps start.
  std::function<void(int n)> on_sleep;

 private:
  static rt::Task<void> pause(std::shared_ptr<ManualTime> self, std::chrono::nanoseconds d) {
    self->advance(d);
    const int n = ++self->sleeps_;
    if (self->on_sleep) self->on_sleep(n);
    co_await rt::sleep(std::chrono::milliseconds(0));
  }

  std::atomic<std::int64_t> ns_{0};
  std::atomic<int> sleeps_{0};
};

}  // namespace test_support
