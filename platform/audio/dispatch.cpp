/*
 * Runs submitted blocks one at a time on a thread per queue, with delayed blocks ordered by
 * virtual deadline, and builds a counting semaphore on the same Waitable. Submitters change the
 * queue's state under its mutex and notify; the queue thread moves due delayed blocks to the ready
 * list, runs the front one with the mutex released, and sleeps when nothing is ready. A list of
 * live queues lets an audit count blocks left behind; where both locks are needed, the list's
 * mutex comes before the queue's.
 */
#include "platform/audio/dispatch.hpp"

#include <cstdlib>
#include <deque>
#include <map>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "platform/audio/realtime.hpp"
#include "platform/audio/system.hpp"

namespace platform::audio {

struct SerialQueue::State {
  std::shared_ptr<Waitable> w = Waitable::create();
  std::deque<std::function<void()>> ready;
  // Delayed blocks by deadline; equal deadlines keep their order of submission.
  std::multimap<Instant, std::function<void()>> delayed;
  bool stopping = false;
  std::size_t running = 0;
  std::thread thread;
  std::string label;
};

namespace {

// Names the queue this thread serves and is null on other threads; is_current() and the guard in
// sync() rest on it.
thread_local const SerialQueue::State* t_current = nullptr;

struct LiveQueues {
  std::mutex mutex;
  std::vector<SerialQueue::State*> items;
};
LiveQueues& live_queues() {
  static LiveQueues* q = new LiveQueues;
  return *q;
}

// Moves due delayed blocks behind the ready ones, in deadline order. Done before every submission
// too, so a block submitted after the clock passed a deadline runs after the block that was due.
void move_due_locked(SerialQueue::State* st) {
  auto now = VirtualClock::now();
  while (!st->delayed.empty() && st->delayed.begin()->first <= now) {
    st->ready.push_back(std::move(st->delayed.begin()->second));
    st->delayed.erase(st->delayed.begin());
  }
}

void run_queue(SerialQueue::State* st) {
  t_current = st;
  std::unique_lock lock(st->w->mutex());
  for (;;) {
    move_due_locked(st);
    if (!st->ready.empty()) {
      auto block = std::move(st->ready.front());
      st->ready.pop_front();
      // Keeps the popped block in the pending counts until it has returned.
      st->running = 1;
      lock.unlock();
      try {
        block();
      } catch (const PlatformException& e) {
        // As on the real platform: an exception nobody caught goes to the uncaught-exception
        // handler, then the process ends.
        report_uncaught(e);
        std::abort();
      }
      // Destroys the captures while the mutex is free, since one of them may hold the last
      // reference to this queue, whose destructor locks the same mutex.
      block = nullptr;
      lock.lock();
      st->running = 0;
      st->w->notify_all();
      continue;
    }
    // Reached only with the ready list empty, so blocks queued before the destructor still run.
    if (st->stopping) break;
    if (st->delayed.empty()) {
      st->w->wait(lock, [&] { return st->stopping || !st->ready.empty() || !st->delayed.empty(); });
    } else {
      auto first = st->delayed.begin()->first;
      std::size_t delayed_count = st->delayed.size();
      st->w->wait_until(lock, first, [&] {
        // An earlier deadline must cut the wait short: while waiting for 5 s, a new block due at 2
        // s ends the wait and the loop picks 2 s. The size test comes before begin() is read, so
        // an emptied map is not dereferenced.
        return st->stopping || !st->ready.empty() || st->delayed.size() != delayed_count ||
               st->delayed.begin()->first != first;
      });
    }
  }
  t_current = nullptr;
}

}  // namespace

SerialQueue::SerialQueue(std::string label, Qos qos)
    : label_(std::move(label)), qos_(qos), state_(std::make_shared<State>()) {
  state_->label = label_;
  // The thread shares the state, so a queue released from one of its own blocks stays valid until
  // that block returns.
  state_->thread = std::thread([st = state_] { run_queue(st.get()); });
  std::lock_guard lock(live_queues().mutex);
  live_queues().items.push_back(state_.get());
}

SerialQueue::~SerialQueue() {
  {
    // Leaving the list first means the audit, which holds this mutex while it reads raw State
    // pointers, cannot meet a queue being torn down.
    std::lock_guard lock(live_queues().mutex);
    std::erase(live_queues().items, state_.get());
  }
  {
    std::lock_guard lock(state_->w->mutex());
    state_->stopping = true;
    state_->delayed.clear();
    state_->w->notify_all();
  }
  if (state_->thread.get_id() == std::this_thread::get_id())
    state_->thread.detach();  // destroyed from one of its own blocks
  else
    state_->thread.join();
}

void SerialQueue::async(std::function<void()> block) {
  realtime::report("a serial queue");
  std::lock_guard lock(state_->w->mutex());
  move_due_locked(state_.get());
  state_->ready.push_back(std::move(block));
  state_->w->notify_all();
}

void SerialQueue::after(Duration delay, std::function<void()> block) {
  realtime::report("a serial queue");
  std::lock_guard lock(state_->w->mutex());
  state_->delayed.emplace(VirtualClock::now() + delay, std::move(block));
  state_->w->notify_all();
}

void SerialQueue::sync(const std::function<void()>& block) {
  realtime::report("a serial queue");
  if (is_current()) throw std::logic_error("sync onto the current serial queue " + label_);
  bool done = false;
  std::exception_ptr failure;
  auto w = state_->w;
  async([&] {
    // Failures are carried back to the caller instead of escaping on the queue thread, where a
    // PlatformException would abort the process.
    try {
      block();
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(w->mutex());
    done = true;
    w->notify_all();
  });
  std::unique_lock lock(w->mutex());
  w->wait(lock, [&] { return done; });
  if (failure) std::rethrow_exception(failure);
}

bool SerialQueue::is_current() const noexcept { return t_current == state_.get(); }

std::size_t SerialQueue::pending() const {
  std::lock_guard lock(state_->w->mutex());
  return state_->ready.size() + state_->delayed.size() + state_->running;
}

namespace {
SerialQueue& global_queue(Qos qos) {
  // Never destroyed: blocks may be posted from static destructors.
  static SerialQueue* queues[] = {
      new SerialQueue("global.user-interactive", Qos::UserInteractive),
      new SerialQueue("global.default", Qos::Default),
      new SerialQueue("global.utility", Qos::Utility),
      new SerialQueue("global.background", Qos::Background),
  };
  // The array must follow the declaration order of Qos, whose value is the index.
  return *queues[static_cast<int>(qos)];
}
}  // namespace

void post_global(Qos qos, std::function<void()> block) { global_queue(qos).async(std::move(block)); }

void post_global_after(Qos qos, Duration delay, std::function<void()> block) {
  global_queue(qos).after(delay, std::move(block));
}

std::vector<std::string> queues_with_pending_blocks() {
  std::vector<std::string> out;
  std::lock_guard lock(live_queues().mutex);
  for (auto* st : live_queues().items) {
    if (st->label.starts_with("global.")) continue;  // shared by everyone, never torn down
    std::lock_guard q(st->w->mutex());
    auto n = st->ready.size() + st->delayed.size() + st->running;
    if (n != 0) out.push_back(fmt::format("serial queue {} with {} pending block(s)", st->label, n));
  }
  return out;
}

Semaphore::Semaphore(long initial) : w_(Waitable::create()), count_(initial) {}

void Semaphore::signal() {
  std::lock_guard lock(w_->mutex());
  ++count_;
  // All waiters wake, but each rechecks the count under the mutex, so one signal lets one of them
  // through.
  w_->notify_all();
}

bool Semaphore::wait_until(Instant deadline) {
  realtime::report("a semaphore wait");
  std::unique_lock lock(w_->mutex());
  // The count is tested before the deadline, so an available signal is taken even when the
  // deadline has passed.
  if (!w_->wait_until(lock, deadline, [&] { return count_ > 0; })) return false;
  --count_;
  return true;
}

void Semaphore::wait() {
  realtime::report("a semaphore wait");
  std::unique_lock lock(w_->mutex());
  w_->wait(lock, [&] { return count_ > 0; });
  --count_;
}

}  // namespace platform::audio
