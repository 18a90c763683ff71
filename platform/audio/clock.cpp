/*
 * Keeps a virtual time line that follows wall time, follows it at a scale, or stands still until
 * advanced, and turns waits for virtual deadlines into condition variable waits. A mode change or
 * an advance updates the clock state first and then wakes the registered Waitables, whose wait
 * loops read the time again and either finish or wait anew. Waiters take their Waitable's mutex
 * before the clock's, so code that moves time must release the clock's mutex before waking anyone.
 */
#include "platform/audio/clock.hpp"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace platform::audio {

namespace {

using Steady = std::chrono::steady_clock;

// Every live Waitable, so that moving time can wake them all.
struct Registry {
  std::mutex mutex;
  std::vector<std::weak_ptr<Waitable>> items;
  std::size_t prune_at = 64;
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives static destructors of queues and worlds
  return *r;
}

void wake_all_waitables() {
  // The strong references keep each Waitable alive after the registry is unlocked, so no Waitable
  // mutex is taken under the registry's and create() is not held up by a busy waiter.
  std::vector<std::shared_ptr<Waitable>> live;
  {
    std::lock_guard lock(registry().mutex);
    live.reserve(registry().items.size());
    for (auto& w : registry().items)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  // Taking each mutex before notifying closes the gap between a waiter's time check and its wait.
  for (auto& w : live) {
    std::lock_guard lock(w->mutex());
    w->notify_all();
  }
}

}  // namespace

struct Clock::State {
  mutable std::mutex mutex;
  std::atomic<ClockMode> mode{ClockMode::Real};
  Steady::time_point real_origin = Steady::now();
  std::int64_t virt_origin = 0;  // virtual ns at real_origin
  double scale = 1.0;
  std::atomic<std::int64_t> manual_now{0};
  std::atomic<int> sleepers{0};

  std::int64_t now_locked() const {
    if (mode == ClockMode::Manual) return manual_now.load();
    auto real = std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - real_origin).count();
    return virt_origin + static_cast<std::int64_t>(static_cast<double>(real) * scale);
  }

  // Re-anchors the time line at the current instant before a mode change.
  void rebase() {
    // Read under the old mode and scale, so callers must change those afterwards: 3 s of wall time
    // at scale 10 from a virtual origin of 5 s gives 35 s, which becomes the new origin.
    std::int64_t now = now_locked();
    real_origin = Steady::now();
    virt_origin = now;
    manual_now.store(now);
  }

  // Wall-clock instant at which virtual time reaches `deadline` (non-manual modes).
  Steady::time_point real_deadline(std::int64_t deadline) const {
    // With a virtual origin of 10 s and scale 100, a deadline of 12 s lies 20 ms of wall time
    // after real_origin.
    double ns = static_cast<double>(deadline - virt_origin) / scale;
    if (ns > 3.6e12 * 24) ns = 3.6e12 * 24;  // a day of wall time is "forever" here
    return real_origin + std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
  }
};

Clock::Clock() : state_(std::make_shared<State>()) {}

Clock& audio_clock() {
  static Clock* c = new Clock;  // never destroyed: detached queue threads may still ask the time
  return *c;
}

VirtualClock::time_point VirtualClock::now() noexcept { return audio_clock().now(); }

Instant Clock::now() const noexcept {
  // Manual time is read without the mutex because rebase() stores manual_now before switch_mode()
  // publishes the mode.
  if (state_->mode == ClockMode::Manual) return Instant(Duration(state_->manual_now.load()));
  std::lock_guard lock(state_->mutex);
  return Instant(Duration(state_->now_locked()));
}

ClockMode Clock::mode() const noexcept { return state_->mode.load(); }

namespace {
void switch_mode(Clock::State& st, ClockMode mode, double factor) {
  {
    std::lock_guard lock(st.mutex);
    st.rebase();
    st.scale = factor;
    st.mode = mode;
  }
  wake_all_waitables();
}
}  // namespace

void Clock::set_real() { switch_mode(*state_, ClockMode::Real, 1.0); }

void Clock::set_scaled(double factor) {
  // The negated test also rejects NaN, which a plain factor <= 0 would let through.
  if (!(factor > 0)) throw std::invalid_argument("clock scale must be positive");
  switch_mode(*state_, ClockMode::Scaled, factor);
}

void Clock::set_manual() { switch_mode(*state_, ClockMode::Manual, 1.0); }

void Clock::advance(Duration by) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->mode != ClockMode::Manual) throw std::logic_error("advance needs the manual clock");
    if (by.count() < 0) throw std::invalid_argument("time does not run backwards");
    state_->manual_now.fetch_add(by.count());
  }
  wake_all_waitables();
}

double Clock::uptime_s() const noexcept {
  return std::chrono::duration<double>(now().time_since_epoch()).count() + 1.0;
}

int Clock::sleepers() const noexcept { return state_->sleepers.load(); }

bool Clock::await_sleepers(int count, std::chrono::milliseconds wall_limit) {
  auto until = Steady::now() + wall_limit;
  while (state_->sleepers.load() < count) {
    if (Steady::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

std::shared_ptr<Waitable> Waitable::create() {
  auto w = std::make_shared<Waitable>();
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Doubling the threshold keeps pruning rare: 50 survivors out of 64 move the next prune to 100
  // entries.
  if (r.items.size() >= r.prune_at) {
    std::erase_if(r.items, [](const std::weak_ptr<Waitable>& x) { return x.expired(); });
    r.prune_at = std::max<std::size_t>(64, r.items.size() * 2);
  }
  r.items.push_back(w);
  return w;
}

void Waitable::timed_wait(std::unique_lock<std::mutex>& lock, Instant deadline) {
  auto& st = *audio_clock().state_;
  // Counted while the Waitable's mutex is held: a test that sees the count and then advances
  // cannot notify until the wait has released that mutex, so the wake-up is not lost.
  st.sleepers.fetch_add(1);
  ClockMode mode;
  Steady::time_point real;
  {
    std::lock_guard guard(st.mutex);
    mode = st.mode;
    real = st.real_deadline(deadline.time_since_epoch().count());
  }
  if (mode == ClockMode::Manual)
    cv_.wait(lock);  // woken by advance(), a mode change or the owner's notify
  else
    cv_.wait_until(lock, real);
  st.sleepers.fetch_sub(1);
}

void sleep_until(Instant deadline) {
  auto w = Waitable::create();
  std::unique_lock lock(w->mutex());
  w->wait_until(lock, deadline, [] { return false; });
}

void sleep_for(Duration duration) { sleep_until(audio_clock().now() + duration); }

}  // namespace platform::audio
