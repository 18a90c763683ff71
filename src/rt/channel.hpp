#pragma once
// Multi-producer, single-consumer channels, bounded or unbounded, closable from either side.
//
//   auto [tx, rx] = rt::unbounded_channel<Item>();   // send never waits
//   auto [tx, rx] = rt::channel<Item>(16);           // send waits while 16 items are queued
//
//   Sender<T> (copyable: every copy counts as one sender; the channel closes for the receiver when
//   the last copy is destroyed or close()d):
//     tx.try_send(std::move(v))  -> SendResult::Ok / Full / Closed; `v` is moved from only on Ok.
//                                  Usable from any thread, also outside tasks.
//     co_await tx.send(v)        -> true once queued, false if the receiver is closed (waits for
//                                  room on a bounded channel).
//     tx.close()                 releases this sender; tx.is_closed(): the receiver is gone.
//   Receiver<T> (move-only, one consumer):
//     co_await rx.recv()         -> the next item, or nullopt once every sender is gone (or the
//                                  receiver closed) and nothing is left. Cancel-safe: a recv that is
//                                  cancelled takes no item.
//     rx.try_recv()              -> an item if one is queued, else nullopt.
//     rx.is_closed()             -> true once no item will ever arrive again (closed and drained).
//     co_await rx.ready()        -> returns when recv would not wait; takes nothing. The building
//                                  block of rt::select (select.hpp).
//     rx.close()                 senders fail from now on and waiting senders wake; items already
//                                  queued can still be received. Destroying the receiver closes it.

#include "rt/task.hpp"
#include "rt/wait.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace rt {

enum class SendResult { Ok, Full, Closed };

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mu;
  std::deque<T> items;
  const std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool rx_closed = false;
  WaitQueue rx_waiters;
  WaitQueue tx_waiters;

  bool full() const { return capacity != 0 && items.size() >= capacity; }
  bool rx_ready() const { return !items.empty() || senders == 0 || rx_closed; }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lock(st_->mu);
      ++st_->senders;
    }
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      Sender copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Sender() { close(); }

  explicit operator bool() const noexcept { return static_cast<bool>(st_); }

  SendResult try_send(T&& value) { return try_send_impl(value); }
  SendResult try_send(const T& value) {
    T copy(value);
    return try_send_impl(copy);
  }

  // Queues `value`, waiting for room on a bounded channel. False if the receiver is closed.
  Task<bool> send(T value) {
    auto st = st_;
    if (!st) co_return false;
    for (;;) {
      switch (try_send_impl(value)) {
        case SendResult::Ok:
          co_return true;
        case SendResult::Closed:
          co_return false;
        case SendResult::Full:
          break;
      }
      co_await detail::park(st, st->mu, st->tx_waiters, [&] { return !st->full() || st->rx_closed; });
    }
  }

  // Releases this sender. The receiver sees the end once every sender is released.
  void close() {
    if (!st_) return;
    auto st = std::move(st_);
    std::deque<detail::WaitHandler> wake;
    {
      std::lock_guard lock(st->mu);
      if (--st->senders == 0) wake = st->rx_waiters.take_all();
    }
    detail::resume_all(std::move(wake));
  }

  // True once the receiver is closed or gone: every send fails from then on.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mu);
    return st_->rx_closed;
  }

 private:
  SendResult try_send_impl(T& value) {
    if (!st_) return SendResult::Closed;
    std::deque<detail::WaitHandler> wake;
    {
      std::lock_guard lock(st_->mu);
      if (st_->rx_closed) return SendResult::Closed;
      if (st_->full()) return SendResult::Full;
      st_->items.push_back(std::move(value));
      wake = st_->rx_waiters.take_all();
    }
    detail::resume_all(std::move(wake));
    return SendResult::Ok;
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { drop(); }

  explicit operator bool() const noexcept { return static_cast<bool>(st_); }

  std::optional<T> try_recv() {
    if (!st_) return std::nullopt;
    std::optional<T> out;
    std::optional<detail::WaitHandler> wake;
    {
      std::lock_guard lock(st_->mu);
      if (st_->items.empty()) return std::nullopt;
      out.emplace(std::move(st_->items.front()));
      st_->items.pop_front();
      // One freed place, one sender: a woken sender always finds room unless a try_send from
      // outside a task took it first, and then it simply waits again.
      wake = st_->tx_waiters.pop();
    }
    if (wake) detail::resume(std::move(*wake));
    return out;
  }

  // The next item, or nullopt once the channel is closed and drained.
  Task<std::optional<T>> recv() {
    auto st = st_;
    if (!st) co_return std::nullopt;
    for (;;) {
      if (auto item = try_recv()) co_return item;
      if (is_closed()) co_return std::nullopt;
      co_await detail::park(st, st->mu, st->rx_waiters, [&] { return st->rx_ready(); });
      // Woken but cancelled meanwhile: leave the item where it is.
      if (co_await detail::cancel_requested()) detail::throw_aborted();
    }
  }

  // Returns once recv would not wait (an item is queued, or the channel is closed). Takes nothing.
  Task<void> ready() {
    auto st = st_;
    if (!st) co_return;
    co_await detail::park(st, st->mu, st->rx_waiters, [&] { return st->rx_ready(); });
    if (co_await detail::cancel_requested()) detail::throw_aborted();
  }

  // True once nothing will ever be received again: closed (no senders, or closed here) and empty.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mu);
    return st_->items.empty() && (st_->senders == 0 || st_->rx_closed);
  }

  // Refuses further sends and wakes waiting senders; queued items stay receivable.
  void close() {
    if (!st_) return;
    std::deque<detail::WaitHandler> wake;
    {
      std::lock_guard lock(st_->mu);
      st_->rx_closed = true;
      wake = st_->tx_waiters.take_all();
    }
    detail::resume_all(std::move(wake));
  }

  std::size_t size() const {
    if (!st_) return 0;
    std::lock_guard lock(st_->mu);
    return st_->items.size();
  }

 private:
  void drop() {
    if (!st_) return;
    close();
    std::deque<T> left;
    {
      std::lock_guard lock(st_->mu);
      left.swap(st_->items);
    }
    st_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

// A channel holding at most `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

// A channel whose send never waits.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto st = std::make_shared<detail::ChannelState<T>>(0);
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace rt
