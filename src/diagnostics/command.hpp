#pragma once
// Runs an asynchronous command body inside a diagnostics operation. Kept apart from operation.hpp
// so that only the command layer pulls in Asio.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "diagnostics/operation.hpp"
#include "error/ov_error.hpp"

namespace diagnostics {

// The text a failed command answers and logs with: an OvError's display text, otherwise the
// exception's message.
inline std::string failure_text(const std::exception& e) {
  if (const auto* ov = dynamic_cast<const OvError*>(&e)) return ov->display();
  return e.what();
}

// Whether the task that awaited `state` was asked to stop. An operation_aborted error is a
// cancellation only then: a body may also fail with that code of its own (a socket closed under
// it). Read the state with `co_await boost::asio::this_coro::cancellation_state`, which never
// throws, unlike awaiting a helper coroutine once the task is cancelled.
inline bool cancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

// Awaits the body and logs its outcome; the outcome itself (value or exception) is passed on
// unchanged. Every failure of the body writes the failed line. Only a cancellation of the task,
// or a coroutine frame destroyed before the body completed, leaves the operation unfinished,
// which writes the interrupted line.
template <class T>
boost::asio::awaitable<T> command(std::string_view name, boost::asio::awaitable<T> body) {
  std::optional<Operation> op(std::in_place, name);
  std::exception_ptr failure;
  std::string text;
  bool aborted = false;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      op->finish_ok();
      co_return;
    } else {
      T value = co_await std::move(body);
      op->finish_ok();
      co_return value;
    }
  } catch (const boost::system::system_error& e) {
    failure = std::current_exception();
    text = e.what();
    aborted = e.code() == boost::asio::error::operation_aborted;
  } catch (const std::exception& e) {
    failure = std::current_exception();
    text = failure_text(e);
  } catch (...) {
    failure = std::current_exception();
    text = "unknown failure";
  }
  // Decided outside the handler, where awaiting is allowed. Cancellation is not a fault: the
  // operation is dropped here, outside any unwinding.
  if (aborted && cancelled(co_await boost::asio::this_coro::cancellation_state)) {
    op.reset();
  } else {
    op->finish_error(text);
  }
  std::rethrow_exception(failure);
}

}  // namespace diagnostics
