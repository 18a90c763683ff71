/*
 * Exercises the coroutine mutex: a guard from try_lock or co_await lock() owns the lock, and
 * unlocking, moving or destroying that guard decides when the next waiter may run. Tasks are
 * spawned on the runtime while the test thread watches them from outside with eventually and
 * finishes. Mutex, log and counter live on the test's stack and go to the tasks by reference, so a
 * test has to see its tasks end before it returns.
 */
#include "rt/mutex.hpp"
#include "rt/channel.hpp"

#include "rt/test_support.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

using namespace std::chrono_literals;
using rt_test::eventually;
using rt_test::finishes;

namespace {

struct Log {
  std::mutex mu;
  std::vector<int> order;
  void add(int i) {
    std::lock_guard l(mu);
    order.push_back(i);
  }
};

rt::Task<void> take_turn(rt::AsyncMutex& m, Log& log, int id) {
  auto g = co_await m.lock();
  log.add(id);
  co_await rt_test::yield_once();  // hold it across a suspension
}

}  // namespace

TEST(AsyncMutex, TryLockAndGuardRelease) {
  rt::AsyncMutex m;
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_FALSE(m.try_lock());
  auto moved = std::move(*g);
  EXPECT_TRUE(m.is_locked());
  moved.unlock();
  EXPECT_FALSE(m.is_locked());
  EXPECT_TRUE(m.try_lock());
}

// Waiters get the lock in arrival order; one cancelled while queued leaves the queue without
// the next one being skipped, and never gets the lock.
TEST(AsyncMutex, FifoAndCancelledWaiterLeavesQueue) {
  rt::AsyncMutex m;
  Log log;
  auto held = m.try_lock();
  std::vector<rt::JoinHandle<void>> hs;
  for (int i = 0; i < 5; ++i) {
    hs.push_back(rt::spawn(take_turn(m, log, i)));
    // Waiting until i + 1 tasks are queued before spawning the next one fixes the arrival order;
    // otherwise the expected log would be a matter of chance.
    ASSERT_TRUE(eventually([&] { return m.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  hs[2].abort();
  ASSERT_TRUE(finishes(hs[2]));
  EXPECT_EQ(m.waiting(), 4u);
  EXPECT_FALSE(m.try_lock()) << "try_lock must not overtake the queue";
  held->unlock();
  for (auto& h : hs) ASSERT_TRUE(finishes(h));
  EXPECT_EQ(log.order, (std::vector<int>{0, 1, 3, 4}));
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, GuardMovesToAnotherTask) {
  rt::AsyncMutex m;
  auto [tx, rx] = rt::unbounded_channel<rt::MutexGuard>();
  auto owner = rt::spawn([](rt::AsyncMutex& m, rt::Sender<rt::MutexGuard> tx) -> rt::Task<void> {
    tx.try_send(co_await m.lock());
  }(m, std::move(tx)));
  ASSERT_TRUE(finishes(owner));
  EXPECT_TRUE(m.is_locked());  // the guard lives in the channel now
  auto releaser =
      rt::spawn([](rt::Receiver<rt::MutexGuard> rx) -> rt::Task<void> { auto g = co_await rx.recv(); }(std::move(rx)));
  ASSERT_TRUE(finishes(releaser));
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, ExcludesUnderContention) {
  rt::Mutex<long> counter(0);
  std::vector<rt::JoinHandle<void>> hs;
  for (int t = 0; t < 8; ++t) {
    hs.push_back(rt::spawn([](rt::Mutex<long>& c) -> rt::Task<void> {
      for (int i = 0; i < 300; ++i) {
        auto g = co_await c.lock();
        // Reading, suspending and then writing v + 1 would lose updates if two tasks were inside
        // together, so 8 tasks of 300 rounds reach 2400 only under exclusion.
        long v = *g;
        co_await rt_test::yield_once();
        *g = v + 1;
      }
    }(counter)));
  }
  for (auto& h : hs) h.wait_blocking();
  EXPECT_EQ(**counter.try_lock(), 8 * 300);
}
