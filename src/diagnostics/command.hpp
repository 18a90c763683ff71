#pragma once
// Runs an asynchronous command body inside a diagnostics operation. Kept apart from operation.hpp
// so that only the command layer pulls in Asio.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "diagnostics/operation.hpp"
#include "error/ov_error.hpp"

namespace diagnostics {

// Awaits the body and logs its outcome; the outcome itself (value or OvError) is passed on
// unchanged. A body cancelled mid-way, or a coroutine frame destroyed before the body completed,
// leaves the operation unfinished, which writes the interrupted line.
template <class T>
boost::asio::awaitable<T> command(std::string_view name, boost::asio::awaitable<T> body) {
  std::optional<Operation> op(std::in_place, name);
  std::exception_ptr cancelled;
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
  } catch (const OvError& e) {
    op->finish_error(e.display());
    throw;
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::asio::error::operation_aborted) throw;
    cancelled = std::current_exception();
  }
  // Cancellation is not a fault: drop the operation outside the unwinding so that its
  // interrupted line says panicking=false.
  op.reset();
  std::rethrow_exception(cancelled);
}

}  // namespace diagnostics
