#pragma once
// A notifier with one stored permit, for waking a task when shared state changed.
//
//   rt::Notify n;                 // share it by reference or through a shared_ptr
//   n.notify_one();               // wakes the longest-waiting task, or, if none waits, stores one
//                                 // permit (several calls store still only one)
//   co_await n.notified();        // takes the stored permit at once, or waits for notify_one
//   n.notify_waiters();           // wakes every task waiting now; stores nothing
//
// The usual pattern is "check the state; if nothing to do, co_await notified(); check again": a
// notify_one between the check and the wait leaves its permit, so the wake-up is never lost. A
// task cancelled while waiting takes nothing; a task that was woken keeps its wake-up.

#include "rt/task.hpp"
#include "rt/wait.hpp"

#include <memory>
#include <mutex>

namespace rt {

class Notify {
 public:
  Notify() : st_(std::make_shared<State>()) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one() {
    std::optional<detail::WaitHandler> h;
    {
      std::lock_guard lock(st_->mu);
      h = st_->waiters.pop();
      if (!h) st_->permit = true;
    }
    if (h) detail::resume(std::move(*h));
  }

  void notify_waiters() {
    std::deque<detail::WaitHandler> hs;
    {
      std::lock_guard lock(st_->mu);
      hs = st_->waiters.take_all();
    }
    detail::resume_all(std::move(hs));
  }

  Task<void> notified() {
    auto st = st_;
    co_await detail::park(st, st->mu, st->waiters, [&] { return std::exchange(st->permit, false); });
  }

 private:
  struct State {
    std::mutex mu;
    bool permit = false;
    detail::WaitQueue waiters;
  };
  std::shared_ptr<State> st_;
};

}  // namespace rt
