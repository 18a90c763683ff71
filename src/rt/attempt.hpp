#pragma once
// A coroutine cannot co_await inside a catch block, so a failure that needs an awaited reaction
// (closing a connection, sending the error on) is caught into a value first and acted on after
// the try. attempt() does that catching once: it runs the task and hands back its value or its
// exception. Cancellation is never caught, so an aborted task still unwinds.

#include <exception>
#include <optional>
#include <type_traits>

#include "rt/task.hpp"

namespace rt {

template <class T>
struct Attempt {
  std::optional<T> value;    // when the task finished
  std::exception_ptr error;  // when it failed
};

template <>
struct Attempt<void> {
  std::exception_ptr error;
};

template <class T>
Task<Attempt<T>> attempt(Task<T> task) {
  Attempt<T> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      out.value.emplace(co_await std::move(task));
    }
  } catch (...) {
    if (is_cancellation(std::current_exception())) throw;
    out.error = std::current_exception();
  }
  co_return out;
}

// Whether `e` holds an exception of type E.
template <class E>
bool holds(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace rt
