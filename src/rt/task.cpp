#include "rt/task.hpp"

#include <boost/system/system_error.hpp>

namespace rt {

std::string describe(const std::exception_ptr& e) {
  if (!e) return "no error";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

bool is_cancellation(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& ex) {
    return ex.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

namespace detail {

void TaskCore::abort(const std::shared_ptr<TaskCore>& self) {
  abort_requested.store(true);
  // The signal belongs to the strand: emitting from elsewhere would race with the task. If the task
  // is running, the emit waits for its next suspension; the coroutine's cancellation state keeps it
  // for the next co_await even if nothing cancellable is pending then.
  boost::asio::post(strand, [self] { self->signal.emit(boost::asio::cancellation_type::terminal); });
}

void TaskCore::finish(std::exception_ptr e) {
  if (e && abort_requested.load() && is_cancellation(e)) {
    e = std::make_exception_ptr(JoinError("task was cancelled", true));
  }
  std::deque<WaitHandler> hs;
  {
    std::lock_guard lock(mu);
    finished = true;
    error = std::move(e);
    hs = joiners.take_all();
  }
  cv.notify_all();
  resume_all(std::move(hs));
}

void TaskCore::wait_blocking() {
  std::unique_lock lock(mu);
  cv.wait(lock, [this] { return finished; });
}

void finish_detached(const std::exception_ptr& e, bool abort_requested, const std::source_location& spawned_at) {
  if (!e || is_cancellation(e)) return;
  fatal("detached task failed: " + describe(e), spawned_at);
}

}  // namespace detail

Task<void> sleep(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
  if (co_await detail::cancel_requested()) detail::throw_aborted();
}

}  // namespace rt
