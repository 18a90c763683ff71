#pragma once
// A network step under a time-out that is given up as soon as the bridge stops.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <variant>

#include "error/ov_error.hpp"
#include "rt/task.hpp"

namespace pipeline::live_audio {

// How often the running flag is read while a step is pending: a step is abandoned at most about
// this long after the bridge stops.
inline constexpr std::chrono::milliseconds kStopPollInterval{50};

namespace detail {

enum class GuardEnd { Stopped, TimedOut };

// Ends when the flag reads false (checked at once, then every 50 ms) or the deadline passes.
rt::Task<GuardEnd> watch(const std::atomic<bool>& running, std::chrono::steady_clock::time_point deadline);

template <class T>
using Slot = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// The step's outcome as a value: the race below must end when the step fails, not wait for the
// watcher (awaitable || waits for a success). A struct, not a variant: || flattens variants.
template <class T>
struct Captured {
  std::optional<Slot<T>> value;
  std::exception_ptr error;
};

template <class T>
rt::Task<Captured<T>> capture(rt::Task<T> step) {
  Captured<T> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(step);
      out.value.emplace();
    } else {
      out.value.emplace(co_await std::move(step));
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

}  // namespace detail

// Runs `step` until it completes, `timeout` passes ("operation timed out after {}ms") or the
// running flag reads false ("bridge stopped"); the two errors are OvError texts, a failing step
// rethrows its own exception. With the flag already false the step is never started. The step is
// given up through cancellation, so it must honour it (Asio and Beast operations do).
template <class T>
rt::Task<T> guarded(const std::atomic<bool>& running, std::chrono::milliseconds timeout, rt::Task<T> step) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!running.load(std::memory_order_acquire)) throw OvError::other("bridge stopped");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Named operands: g++ 12 mishandles temporaries of a co_await expression that throws.
  auto race = detail::capture(std::move(step)) || detail::watch(running, deadline);
  auto result = co_await std::move(race);
  if (result.index() == 1) {
    if (std::get<1>(result) == detail::GuardEnd::Stopped) throw OvError::other("bridge stopped");
    throw OvError::other("operation timed out after " + std::to_string(timeout.count()) + "ms");
  }
  auto& outcome = std::get<0>(result);
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*outcome.value);
}

}  // namespace pipeline::live_audio
