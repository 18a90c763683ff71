#pragma once
// An async mutex: one holder at a time, waiters served strictly in arrival order.
//
//   rt::AsyncMutex m;
//   auto guard = co_await m.lock();        // FIFO; a task cancelled while waiting leaves the queue
//   if (auto g = m.try_lock()) { ... }      // never waits; fails while held or while others queue
//   guard.unlock();                         // or let the guard go out of scope
//
//   rt::Mutex<std::deque<std::string>> history;     // the same, owning the data it protects
//   auto g = co_await history.lock();  g->push_back("x");
//
// Guards are movable and own a reference to the lock, so a guard may be handed to another task
// and may outlive the mutex object. Holding a guard across awaits is what this lock is for;
// for short sections that never await, a std::mutex is cheaper.

#include "rt/task.hpp"
#include "rt/wait.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace rt {

namespace detail {

struct MutexState {
  std::mutex mu;
  bool locked = false;
  WaitQueue waiters;

  // Passes the lock straight to the next waiter, so a newcomer can never overtake the queue.
  void unlock() {
    std::optional<WaitHandler> next;
    {
      std::lock_guard lock(mu);
      next = waiters.pop();
      if (!next) locked = false;
    }
    if (next) resume(std::move(*next));
  }
};

}  // namespace detail

class MutexGuard {
 public:
  MutexGuard() = default;
  explicit MutexGuard(std::shared_ptr<detail::MutexState> st) : st_(std::move(st)) {}
  MutexGuard(MutexGuard&&) noexcept = default;
  MutexGuard& operator=(MutexGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard() { unlock(); }

  bool owns_lock() const noexcept { return static_cast<bool>(st_); }
  explicit operator bool() const noexcept { return owns_lock(); }

  void unlock() {
    if (auto st = std::move(st_)) st->unlock();
  }

 private:
  std::shared_ptr<detail::MutexState> st_;
};

class AsyncMutex {
 public:
  AsyncMutex() : st_(std::make_shared<detail::MutexState>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<MutexGuard> lock() {
    auto st = st_;
    // Either taken at once or handed over by unlock; the guard is built right after either.
    co_await detail::park(st, st->mu, st->waiters, [&] {
      if (st->locked) return false;
      st->locked = true;
      return true;
    });
    co_return MutexGuard(st);
  }

  std::optional<MutexGuard> try_lock() {
    std::lock_guard lock(st_->mu);
    if (st_->locked) return std::nullopt;
    st_->locked = true;
    return MutexGuard(st_);
  }

  bool is_locked() const {
    std::lock_guard lock(st_->mu);
    return st_->locked;
  }
  // Tasks queued for the lock now.
  std::size_t waiting() const {
    std::lock_guard lock(st_->mu);
    return st_->waiters.size();
  }

 private:
  std::shared_ptr<detail::MutexState> st_;
};

// A guard that also gives access to the protected value.
template <class T>
class Guard {
 public:
  Guard(MutexGuard g, std::shared_ptr<T> value) : g_(std::move(g)), value_(std::move(value)) {}
  T& operator*() const noexcept { return *value_; }
  T* operator->() const noexcept { return value_.get(); }
  void unlock() { g_.unlock(); }
  bool owns_lock() const noexcept { return g_.owns_lock(); }

 private:
  MutexGuard g_;
  std::shared_ptr<T> value_;
};

template <class T>
class Mutex {
 public:
  template <class... Args>
  explicit Mutex(Args&&... args) : value_(std::make_shared<T>(std::forward<Args>(args)...)) {}

  Task<Guard<T>> lock() { co_return Guard<T>(co_await m_.lock(), value_); }
  std::optional<Guard<T>> try_lock() {
    auto g = m_.try_lock();
    if (!g) return std::nullopt;
    return Guard<T>(std::move(*g), value_);
  }

 private:
  AsyncMutex m_;
  std::shared_ptr<T> value_;
};

}  // namespace rt
