#pragma once
// The one clock behind every wait of the simulated audio system: sleeps, deadlines, queue delays,
// uptime. It runs in real time, in scaled time (k virtual seconds per wall second) or in manual time
// that moves only when a test calls advance(), so the layer's fixed 2 s, 3 s and 5 s waits cost no
// wall time in tests.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/audio/realtime.hpp"

namespace platform::audio {

// A chrono clock over the virtual time line, so Instants and Durations mix with std::chrono.
struct VirtualClock {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<VirtualClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

using Duration = std::chrono::nanoseconds;
using Instant = VirtualClock::time_point;

enum class ClockMode { Real, Scaled, Manual };

// A mutex and condition variable that the clock wakes whenever virtual time moves or the mode
// changes. Every timed wait of the stand-in goes through one, so a manual advance reaches all sleepers.
class Waitable {
 public:
  static std::shared_ptr<Waitable> create();

  std::mutex& mutex() noexcept { return mutex_; }
  // Wakes every waiter; call after changing the state the predicates read.
  void notify_all() noexcept { cv_.notify_all(); }

  // Waits, holding `lock` on mutex(), until pred() is true or the clock reaches deadline.
  // Returns pred()'s last value.
  template <class Pred>
  bool wait_until(std::unique_lock<std::mutex>& lock, Instant deadline, Pred pred) {
    realtime::report("a wait on the clock");
    while (!pred()) {
      if (VirtualClock::now() >= deadline) return pred();
      timed_wait(lock, deadline);
    }
    return true;
  }

  // Waits, holding `lock` on mutex(), until pred() is true, however long that takes.
  template <class Pred>
  void wait(std::unique_lock<std::mutex>& lock, Pred pred) {
    realtime::report("a wait on the clock");
    cv_.wait(lock, pred);
  }

  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;

 private:
  void timed_wait(std::unique_lock<std::mutex>& lock, Instant deadline);
  std::mutex mutex_;
  std::condition_variable cv_;
};

class Clock {
 public:
  Instant now() const noexcept;
  ClockMode mode() const noexcept;

  // Switches mode keeping the time line continuous: time never jumps back.
  void set_real();
  void set_scaled(double factor);  // virtual seconds per wall second, > 0
  void set_manual();

  // Manual mode only: moves virtual time forward and wakes every sleeper.
  void advance(Duration by);

  // Seconds since the clock was created (the system uptime of the stand-in).
  double uptime_s() const noexcept;

  // Threads now blocked in a timed wait of this clock.
  int sleepers() const noexcept;
  // Blocks the caller (in wall time, at most `wall_limit`) until at least `count` threads sleep on
  // the clock. Gives ordering in manual-time tests without sleeping. False on time-out.
  bool await_sleepers(int count, std::chrono::milliseconds wall_limit = std::chrono::seconds(5));

  Clock();
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  struct State;  // the implementation's, not part of the interface

 private:
  friend class Waitable;
  std::shared_ptr<State> state_;
};

// The process-wide clock.
Clock& audio_clock();

void sleep_until(Instant deadline);
void sleep_for(Duration duration);

}  // namespace platform::audio
