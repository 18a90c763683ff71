#pragma once
// Tasks: coroutines spawned on the runtime, each on its own strand.
//
//   rt::Task<T>                      = boost::asio::awaitable<T>; write task bodies as
//                                      `rt::Task<int> f() { co_await rt::sleep(10ms); co_return 1; }`
//   auto h = rt::spawn(f());         starts f on a new strand; h is a JoinHandle<int>
//   int v = co_await h.join();       rethrows f's exception; throws rt::JoinError (cancelled()) if
//                                    the task was aborted
//   h.abort();  auto a = h.abort_handle();  a.abort();
//                                    asks the task to stop: its next suspension point throws
//                                    system_error(operation_aborted), the coroutine unwinds and its
//                                    destructors run. An abort issued while the task runs between
//                                    two suspension points is remembered. Abort does not wait.
//   Dropping a JoinHandle does not stop the task.
//   rt::spawn_detached(f())          runs f to its end; an exception escaping it (other than its own
//                                    cancellation) is fatal: rt::fatal(text), then abort.
//   co_await rt::spawn_blocking(fn)  runs fn() on the blocking pool; returns its value or rethrows
//                                    its exception. If the waiting task is cancelled, fn still runs
//                                    to its end and its result is dropped (destroyed on the pool
//                                    thread unless it was already handed over).
//   co_await rt::sleep(10ms)         cancellable sleep.
//   rt::block_on(f())                runs f on the runtime and blocks the calling thread until it
//                                    ends (for tests and synchronous callers; never from a task).
//
// Task bodies must not swallow system_error(operation_aborted): catch it only to rethrow.
// A lambda used as a coroutine must not capture: the closure is gone once spawn() returns, while
// the body still runs. Pass what it needs as parameters: `rt::spawn([](Ctx* c) -> rt::Task<> {...}(ctx))`.

#include "rt/runtime.hpp"
#include "rt/wait.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace rt {

template <class T = void>
using Task = boost::asio::awaitable<T>;

// Thrown by JoinHandle::join when the task ended by abort.
class JoinError : public std::runtime_error {
 public:
  explicit JoinError(const std::string& what, bool cancelled) : std::runtime_error(what), cancelled_(cancelled) {}
  bool cancelled() const noexcept { return cancelled_; }

 private:
  bool cancelled_;
};

// The text of an exception for logs and fatal errors.
std::string describe(const std::exception_ptr& e);

// True if `e` holds system_error(operation_aborted), the way a cancelled task unwinds.
bool is_cancellation(const std::exception_ptr& e);

namespace detail {

// The state of a spawned task shared by its handles. The strand and the signal are touched only on
// the task's strand; the rest is guarded by `mu`.
struct TaskCore {
  explicit TaskCore(Executor ex) : strand(std::move(ex)) {}

  Executor strand;
  boost::asio::cancellation_signal signal;
  std::atomic<bool> abort_requested{false};

  std::mutex mu;
  std::condition_variable cv;  // for blocking waiters (block_on)
  bool finished = false;
  std::exception_ptr error;
  WaitQueue joiners;
  // What the body threw, caught in the task's own frame so that no copy stays behind in the
  // spawning machinery: whoever takes `error` out is then the exception's last owner, and frees it
  // on the thread that read it. Touched only on the strand until finish() moves it into `error`.
  std::exception_ptr caught;

  void abort(const std::shared_ptr<TaskCore>& self);
  // Records the end of the task and wakes its joiners.
  void finish(std::exception_ptr e);
  void wait_blocking();
};

template <class T>
struct TaskState : TaskCore {
  using TaskCore::TaskCore;
  bool error_taken = false;  // guarded by `mu`
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
};

}  // namespace detail

// A copyable handle that can only abort a task and ask whether it has ended.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}

  // Asks the task to stop at its next suspension point (or now, if it is suspended). Never waits.
  void abort() const {
    if (core_) core_->abort(core_);
  }
  bool is_finished() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mu);
    return core_->finished;
  }
  // Blocks the calling thread until the task has ended. Not from a task.
  void wait_blocking() const {
    if (core_) core_->wait_blocking();
  }

 private:
  std::shared_ptr<detail::TaskCore> core_;
};

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  explicit operator bool() const noexcept { return static_cast<bool>(st_); }

  void abort() const { AbortHandle(st_).abort(); }
  AbortHandle abort_handle() const { return AbortHandle(st_); }
  bool is_finished() const { return AbortHandle(st_).is_finished(); }

  // Waits for the task's end and hands over its result (once). Cancelling the joiner leaves the task
  // running and this handle usable.
  Task<T> join() {
    auto st = st_;
    if (!st) throw std::logic_error("join on an empty JoinHandle");
    co_await detail::park(st, st->mu, st->joiners, [&] { return st->finished; });
    if (co_await detail::cancel_requested()) detail::throw_aborted();
    co_return take(*st);
  }

  // Blocks the calling thread until the task ends. Not from a task.
  T wait_blocking() {
    st_->wait_blocking();
    return take(*st_);
  }

 private:
  static T take(detail::TaskState<T>& st) {
    std::exception_ptr e;
    {
      std::lock_guard lock(st.mu);
      e = std::move(st.error);
      if (e) st.error_taken = true;
    }
    if (e) std::rethrow_exception(std::move(e));
    if (st.error_taken) throw std::logic_error("task result already taken");
    if constexpr (!std::is_void_v<T>) {
      if (!st.value) throw std::logic_error("task result already taken");
      T v = std::move(*st.value);
      st.value.reset();
      return v;
    }
  }

  std::shared_ptr<detail::TaskState<T>> st_;
};

namespace detail {

template <class T>
Task<void> run_task(std::shared_ptr<TaskState<T>> st, Task<T> body) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      st->value.emplace();
    } else {
      st->value.emplace(co_await std::move(body));
    }
  } catch (...) {
    st->caught = std::current_exception();
  }
}

// The task's outcome as its completion handler sees it.
inline std::exception_ptr outcome(TaskCore& st, std::exception_ptr e) { return e ? e : std::move(st.caught); }

template <class T>
std::shared_ptr<TaskState<T>> start(Task<T> body) {
  auto st = std::make_shared<TaskState<T>>(runtime().make_strand());
  boost::asio::co_spawn(st->strand, run_task<T>(st, std::move(body)),
                        boost::asio::bind_cancellation_slot(
                            st->signal.slot(), [st](std::exception_ptr e) { st->finish(outcome(*st, std::move(e))); }));
  return st;
}

void finish_detached(const std::exception_ptr& e, bool abort_requested, const std::source_location& spawned_at);

}  // namespace detail

// Starts `body` on a new strand of the runtime.
template <class T>
JoinHandle<T> spawn(Task<T> body) {
  return JoinHandle<T>(detail::start(std::move(body)));
}

// Starts `body` on a new strand and forgets it; an escaping exception is fatal, reported at the
// position the task was spawned from (where it was thrown is lost by then).
template <class T>
AbortHandle spawn_detached(Task<T> body, std::source_location spawned_at = std::source_location::current()) {
  auto st = std::make_shared<detail::TaskState<T>>(runtime().make_strand());
  boost::asio::co_spawn(st->strand, detail::run_task<T>(st, std::move(body)),
                        boost::asio::bind_cancellation_slot(st->signal.slot(), [st, spawned_at](std::exception_ptr e) {
                          e = detail::outcome(*st, std::move(e));
                          detail::finish_detached(e, st->abort_requested.load(), spawned_at);
                          st->finish(std::move(e));
                        }));
  return AbortHandle(st);
}

// Runs `fn` on the blocking pool and waits for it without holding a worker thread.
template <class F>
auto spawn_blocking(F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  struct State {
    std::mutex mu;
    detail::WaitQueue waiter;  // at most one
    bool done = false;
    bool abandoned = false;
    std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
    std::exception_ptr error;
  };
  auto st = std::make_shared<State>();
  boost::asio::post(runtime().blocking_executor(), [st, fn = std::move(fn)]() mutable {
    std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        value.emplace();
      } else {
        value.emplace(fn());
      }
    } catch (...) {
      error = std::current_exception();
    }
    std::optional<detail::WaitHandler> h;
    {
      std::lock_guard lock(st->mu);
      st->done = true;
      if (!st->abandoned) {
        if (value) st->value.emplace(std::move(*value));
        // Moved, not copied: the waiter must be the exception's last owner (see TaskCore::caught).
        st->error = std::move(error);
        h = st->waiter.pop();
      }
    }
    if (h) detail::resume(std::move(*h));
    // An abandoned result dies here, on the pool thread.
  });

  struct Abandon {
    State* s;
    bool armed = true;
    ~Abandon() {
      if (!armed) return;
      std::lock_guard lock(s->mu);
      s->abandoned = true;
      s->value.reset();
    }
  } abandon{st.get()};

  co_await detail::park(st, st->mu, st->waiter, [&] { return st->done; });
  if (co_await detail::cancel_requested()) detail::throw_aborted();
  abandon.armed = false;
  std::unique_lock lock(st->mu);
  if (std::exception_ptr e = std::move(st->error)) {
    lock.unlock();
    std::rethrow_exception(std::move(e));
  }
  if constexpr (!std::is_void_v<R>) co_return std::move(*st->value);
}

// Cancellable sleep on the calling task's executor.
Task<void> sleep(std::chrono::steady_clock::duration d);

// Runs `body` on the runtime and blocks the calling thread until it ends; returns its value or
// rethrows its exception. For tests and synchronous callers; never call it from a task.
template <class T>
T block_on(Task<T> body) {
  // Blocking a worker on work that may need that very worker can stall the runtime.
  if (runtime().on_worker_thread()) throw std::logic_error("block_on called on a runtime worker thread");
  return spawn(std::move(body)).wait_blocking();
}

}  // namespace rt
