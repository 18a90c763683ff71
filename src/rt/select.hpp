#pragma once
// Waiting for the first of several readiness waits.
//
//   std::size_t i = co_await rt::select(clips.ready(), chunks.ready(), rt::sleep(50ms));
//   if (i == 0) { auto clip = clips.try_recv(); ... }
//
// Every branch runs on the calling task's executor; the first to finish wins, the others are
// cancelled and have ended before select returns; the winner's index is returned (an exception
// from the winning branch is rethrown). Pass only waits that take nothing when they finish
// (Receiver::ready, sleep, join of a task you still hold): the item is then taken after select,
// without waiting, so a losing branch can never have eaten it. Cancelling the task that is in
// select cancels every branch.

#include "rt/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <cstddef>
#include <utility>
#include <vector>

namespace rt {

inline Task<std::size_t> select(std::vector<Task<void>> waits) {
  auto ex = co_await boost::asio::this_coro::executor;
  using Op = decltype(boost::asio::co_spawn(ex, std::declval<Task<void>>(), boost::asio::deferred));
  std::vector<Op> ops;
  ops.reserve(waits.size());
  for (auto& w : waits) ops.push_back(boost::asio::co_spawn(ex, std::move(w), boost::asio::deferred));
  auto [order, errors] = co_await boost::asio::experimental::make_parallel_group(std::move(ops))
                             .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  std::size_t winner = order.at(0);
  if (errors[winner]) std::rethrow_exception(errors[winner]);
  co_return winner;
}

template <class... More>
Task<std::size_t> select(Task<void> first, Task<void> second, More... more) {
  std::vector<Task<void>> waits;
  waits.reserve(2 + sizeof...(More));
  waits.push_back(std::move(first));
  waits.push_back(std::move(second));
  (waits.push_back(std::move(more)), ...);
  return select(std::move(waits));
}

}  // namespace rt
