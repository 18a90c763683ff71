#pragma once
// Helpers shared by the runtime's tests.

#include "rt/task.hpp"
#include "support/eventually.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace rt_test {

using namespace std::chrono_literals;

using test_support::eventually;

template <class T>
bool finishes(const rt::JoinHandle<T>& h) {
  return eventually([&] { return h.is_finished(); });
}

// Lets every task that is ready run for a moment (a few passes through the runtime). Used where a
// test needs tasks to have reached their waits before it goes on.
inline void settle() { std::this_thread::sleep_for(20ms); }

inline rt::Task<void> yield_once() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

}  // namespace rt_test
