#pragma once
// Serial queues with delayed blocks and a counting semaphore, timed on the stand-in's clock.
// The native layer runs its sample delivery, its deferred releases and its background log lines on
// these; a delayed block fires when virtual time reaches it, so a manual clock decides when.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/clock.hpp"

namespace platform::audio {

enum class Qos { UserInteractive, Default, Utility, Background };

class SerialQueue {
 public:
  explicit SerialQueue(std::string label, Qos qos = Qos::Default);
  // Runs the blocks that were already queued, drops delayed blocks not yet due, then joins.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // A PlatformException escaping a block goes to the uncaught-exception handler, then the process
  // aborts, as on the real platform.
  void async(std::function<void()> block);
  // Runs the block once the clock has moved `delay` past now.
  void after(Duration delay, std::function<void()> block);
  // Runs the block on the queue and waits for it. Calling it from the queue's own thread would
  // deadlock on the real platform; here it throws std::logic_error.
  void sync(const std::function<void()>& block);

  bool is_current() const noexcept;
  const std::string& label() const noexcept { return label_; }
  Qos qos() const noexcept { return qos_; }
  // Blocks queued or delayed and not yet run.
  std::size_t pending() const;

  struct State;  // the implementation's

 private:
  std::string label_;
  Qos qos_;
  std::shared_ptr<State> state_;
};

// The shared background queues of each quality of service.
void post_global(Qos qos, std::function<void()> block);
void post_global_after(Qos qos, Duration delay, std::function<void()> block);

// Labels and pending counts of every live queue that still holds blocks (for the teardown audit).
std::vector<std::string> queues_with_pending_blocks();

class Semaphore {
 public:
  explicit Semaphore(long initial = 0);
  void signal();
  // True when a signal was taken before the clock reached the deadline.
  bool wait_until(Instant deadline);
  void wait();

 private:
  std::shared_ptr<Waitable> w_;
  long count_;
};

}  // namespace platform::audio
