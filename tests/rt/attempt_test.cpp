/*
 * Checks that attempt() turns a task's outcome into a value or a stored exception, while
 * cancellation passes through it uncaught. The helper tasks yield before they finish, so results
 * and failures arrive after a suspension.
 */
#include "rt/attempt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "rt/test_support.hpp"

namespace {

using namespace std::chrono_literals;

// Not derived from std::exception, so it must be recognised by its own type.
struct Gone {};

rt::Task<int> value_after_yield(int v) {
  co_await rt_test::yield_once();
  co_return v;
}

rt::Task<int> failing(bool standard) {
  co_await rt_test::yield_once();
  if (standard) throw std::runtime_error("broken");
  throw Gone{};
}

TEST(Attempt, HandsBackTheValueOrTheFailureAndLetsTheCallerAwaitAfterIt) {
  const auto ok = rt::block_on(rt::attempt(value_after_yield(7)));
  EXPECT_EQ(ok.value, 7);
  EXPECT_FALSE(ok.error);

  // The reaction to a failure may itself await: the point of catching into a value.
  const int reacted = rt::block_on([]() -> rt::Task<int> {
    // C++ forbids co_await inside a catch block, so the failure has to be held as a value first.
    auto got = co_await rt::attempt(failing(true));
    if (!got.error) co_return 0;
    co_return co_await value_after_yield(rt::describe(got.error) == "broken" ? 1 : 2);
  }());
  EXPECT_EQ(reacted, 1);

  const auto other = rt::block_on(rt::attempt(failing(false)));
  EXPECT_FALSE(other.value);
  EXPECT_TRUE(rt::holds<Gone>(other.error));
  EXPECT_FALSE(rt::holds<std::runtime_error>(other.error));
  EXPECT_FALSE(rt::holds<Gone>(std::exception_ptr()));
}

TEST(Attempt, AnAbortStillUnwindsThroughIt) {
  std::atomic<bool> caught{false};
  // The flag is a parameter because captures would die with the temporary lambda while the
  // coroutine still runs.
  auto handle = rt::spawn([](std::atomic<bool>* caught) -> rt::Task<void> {
    auto got = co_await rt::attempt(rt::sleep(1h));
    // Reached only if the cancellation was swallowed.
    caught->store(true);
    (void)got;
  }(&caught));
  rt_test::settle();
  handle.abort_handle().abort();
  EXPECT_TRUE(rt_test::finishes(handle));
  EXPECT_FALSE(caught.load());
}

}  // namespace
