#pragma once
// Building blocks of the runtime's own awaitables (channels, notify, mutex, join, blocking calls).
// Not for direct use outside src/rt/.
//
// A waiting coroutine is parked as a type-erased completion handler in a WaitQueue owned by the
// primitive and guarded by the primitive's mutex. A waker pops it under that mutex and resumes it
// with `resume`, always through the waiter's own executor. Cancellation of the waiting task removes
// the entry under the same mutex, so a waiter is either woken or cancelled, never both.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace rt::detail {

// A parked coroutine: its completion handler and the executor it must be resumed on.
struct WaitHandler {
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  WaitHandler(Handler h, boost::asio::any_io_executor ex) : handler(std::move(h)), executor(std::move(ex)) {}
  WaitHandler(WaitHandler&&) noexcept = default;
  // any_completion_handler's own move assignment wraps the source in a second handler instead of
  // taking it over (Boost 1.81), which breaks its cancellation slot: move by construct-and-swap.
  WaitHandler& operator=(WaitHandler&& o) noexcept {
    Handler taken(std::move(o.handler));
    handler.swap(taken);
    executor = std::move(o.executor);
    return *this;
  }

  Handler handler;
  boost::asio::any_io_executor executor;
};

template <class Handler>
WaitHandler make_waiter(Handler&& h) {
  auto ex = boost::asio::get_associated_executor(h, boost::asio::any_io_executor());
  return WaitHandler{std::forward<Handler>(h), boost::asio::any_io_executor(ex)};
}

// Resumes a parked waiter on its own executor, never inline, so a waker never runs the waiter's
// code under its own lock.
void resume(WaitHandler handler, boost::system::error_code ec = {});

// FIFO of parked waiters. Not synchronised: the owner guards it with its mutex.
class WaitQueue {
 public:
  std::uint64_t next_id() noexcept { return next_++; }
  void push(std::uint64_t id, WaitHandler h) { q_.emplace_back(id, std::move(h)); }
  std::optional<WaitHandler> pop() {
    if (q_.empty()) return std::nullopt;
    WaitHandler h = std::move(q_.front().second);
    q_.pop_front();
    return h;
  }
  std::optional<WaitHandler> remove(std::uint64_t id) {
    for (auto it = q_.begin(); it != q_.end(); ++it) {
      if (it->first == id) {
        WaitHandler h = std::move(it->second);
        q_.erase(it);
        return h;
      }
    }
    return std::nullopt;
  }
  std::deque<WaitHandler> take_all() {
    std::deque<WaitHandler> out;
    for (auto& e : q_) out.push_back(std::move(e.second));
    q_.clear();
    return out;
  }
  bool empty() const noexcept { return q_.empty(); }
  std::size_t size() const noexcept { return q_.size(); }

 private:
  std::deque<std::pair<std::uint64_t, WaitHandler>> q_;
  std::uint64_t next_ = 1;
};

// Wakes every waiter of a queue (taken under the owner's lock, resumed outside it).
inline void resume_all(std::deque<WaitHandler> hs) {
  for (auto& h : hs) resume(std::move(h));
}

// Installed in the waiting task's cancellation slot: takes the waiter out of the queue if it is
// still there and resumes it with operation_aborted.
struct Canceller {
  std::shared_ptr<void> keep;
  std::mutex* mu;
  WaitQueue* queue;
  std::uint64_t id;

  void operator()(boost::asio::cancellation_type_t type) {
    if ((type & (boost::asio::cancellation_type::terminal | boost::asio::cancellation_type::partial |
                 boost::asio::cancellation_type::total)) == boost::asio::cancellation_type::none) {
      return;
    }
    std::optional<WaitHandler> h;
    {
      std::lock_guard lock(*mu);
      h = queue->remove(id);
    }
    if (h) resume(std::move(*h), boost::asio::error::operation_aborted);
  }
};

// Parks the calling coroutine in `queue` unless `ready()` (called with `mu` held) returns true.
// `keep` holds `mu` and `queue` alive while a cancellation handler may still refer to them.
// Throws system_error(operation_aborted) if the task is cancelled while parked.
template <class Ready>
boost::asio::awaitable<void> park(std::shared_ptr<void> keep, std::mutex& mu, WaitQueue& queue, Ready ready) {
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [&](auto handler) {
        std::unique_lock lock(mu);
        if (ready()) {
          lock.unlock();
          resume(make_waiter(std::move(handler)));
          return;
        }
        WaitHandler waiter = make_waiter(std::move(handler));
        // The type-erased handler relays the task's cancellation to a slot of its own (replacing
        // its entry in the task's slot would leave it pointing at freed state), so the canceller
        // goes there. It goes in before the waiter becomes visible to wakers: once queued, another
        // thread may pop and resume it, after which the slot is not ours to touch.
        auto slot = waiter.handler.get_cancellation_slot();
        std::uint64_t id = queue.next_id();
        if (slot.is_connected()) slot.template emplace<Canceller>(Canceller{keep, &mu, &queue, id});
        queue.push(id, std::move(waiter));
      },
      boost::asio::use_awaitable);
}

// True once the running task has been asked to stop.
inline boost::asio::awaitable<bool> cancel_requested() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

[[noreturn]] inline void throw_aborted() { throw boost::system::system_error(boost::asio::error::operation_aborted); }

}  // namespace rt::detail
