#include "rt/task.hpp"

#include "rt/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

using rt_test::eventually;
using rt_test::finishes;
using rt_test::yield_once;

TEST(Task, SpawnJoinReturnsValueAndRethrows) {
  auto ok = rt::spawn([]() -> rt::Task<int> {
    co_await rt::sleep(1ms);
    co_return 42;
  }());
  EXPECT_EQ(ok.wait_blocking(), 42);

  auto bad = rt::spawn([]() -> rt::Task<void> {
    co_await rt::sleep(0ms);
    throw std::runtime_error("boom");
  }());
  EXPECT_THROW(bad.wait_blocking(), std::runtime_error);

  int joined = rt::block_on([]() -> rt::Task<int> {
    auto inner = rt::spawn([]() -> rt::Task<int> { co_return 7; }());
    co_return co_await inner.join() + 1;
  }());
  EXPECT_EQ(joined, 8);
}

TEST(Task, AbortWakesSuspendedTaskAndRunsDestructors) {
  struct Flag {
    std::atomic<bool>* f;
    ~Flag() { f->store(true); }
  };
  std::atomic<bool> unwound{false};
  auto h = rt::spawn([](std::atomic<bool>* u) -> rt::Task<void> {
    Flag flag{u};
    co_await rt::sleep(1h);
  }(&unwound));
  auto a = h.abort_handle();
  a.abort();
  ASSERT_TRUE(finishes(h));
  try {
    h.wait_blocking();
    FAIL() << "join succeeded after abort";
  } catch (const rt::JoinError& e) {
    EXPECT_TRUE(e.cancelled());
  }
  EXPECT_TRUE(unwound.load());
}

// The abort arrives while the task runs synchronously; its next wait completes at once, so only the
// remembered cancellation can stop the long sleep after it.
TEST(Task, AbortBetweenSuspensionPointsIsNotLost) {
  struct Flags {
    std::atomic<bool> started{false}, release{false};
  };
  for (int round = 0; round < 20; ++round) {
    Flags f;
    // Coroutine lambdas take what they use as parameters: captures would dangle once the
    // temporary closure is gone.
    auto h = rt::spawn([](Flags* f) -> rt::Task<void> {
      f->started = true;
      while (!f->release.load()) std::this_thread::yield();
      co_await yield_once();
      co_await rt::sleep(1h);
    }(&f));
    while (!f.started.load()) std::this_thread::yield();
    h.abort();
    f.release = true;
    ASSERT_TRUE(finishes(h)) << "abort lost in round " << round;
    EXPECT_THROW(h.wait_blocking(), rt::JoinError);
  }
}

TEST(Task, DroppedJoinHandleLeavesTaskRunning) {
  std::atomic<bool> done{false};
  {
    auto h = rt::spawn([](std::atomic<bool>* d) -> rt::Task<void> {
      co_await rt::sleep(5ms);
      *d = true;
    }(&done));
  }
  EXPECT_TRUE(eventually([&] { return done.load(); }));
}

TEST(Task, CancelledJoinerLeavesTaskAndHandleUsable) {
  auto worker = std::make_shared<rt::JoinHandle<int>>(rt::spawn([]() -> rt::Task<int> {
    co_await rt::sleep(20ms);
    co_return 5;
  }()));
  auto joiner =
      rt::spawn([](std::shared_ptr<rt::JoinHandle<int>> w) -> rt::Task<int> { co_return co_await w->join(); }(worker));
  joiner.abort();
  EXPECT_THROW(joiner.wait_blocking(), rt::JoinError);
  EXPECT_EQ(rt::block_on(worker->join()), 5);
}

TEST(SpawnBlocking, ReturnsValueAndRethrows) {
  EXPECT_EQ(rt::block_on(rt::spawn_blocking([] { return std::string("done"); })), "done");
  EXPECT_THROW(rt::block_on(rt::spawn_blocking([]() -> int { throw std::runtime_error("no"); })), std::runtime_error);
}

TEST(SpawnBlocking, AbandonedResultIsDroppedAfterJobEnds) {
  struct Tracked {
    std::atomic<int>* live;
    explicit Tracked(std::atomic<int>* l) : live(l) { ++*live; }
    Tracked(Tracked&& o) noexcept : live(o.live) { ++*live; }
    ~Tracked() { --*live; }
  };
  struct Flags {
    std::atomic<int> live{0};
    std::atomic<bool> job_started{false}, release{false}, job_done{false};
  } f;
  auto h = rt::spawn([](Flags* f) -> rt::Task<void> {
    auto t = co_await rt::spawn_blocking([f] {
      f->job_started = true;
      while (!f->release.load()) std::this_thread::sleep_for(1ms);
      Tracked t(&f->live);
      f->job_done = true;
      return t;
    });
  }(&f));
  while (!f.job_started.load()) std::this_thread::yield();
  h.abort();
  ASSERT_TRUE(finishes(h));
  EXPECT_THROW(h.wait_blocking(), rt::JoinError);
  f.release = true;
  EXPECT_TRUE(eventually([&] { return f.job_done.load() && f.live.load() == 0; }));
}

TEST(SpawnDetachedDeathTest, EscapingExceptionGoesThroughFatalHook) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        rt::set_fatal_hook(
            [](std::string_view text) { fprintf(stderr, "HOOK[%.*s]\n", int(text.size()), text.data()); });
        rt::spawn_detached([]() -> rt::Task<void> {
          co_await rt::sleep(0ms);
          throw std::runtime_error("escaped");
        }());
        for (int i = 0; i < 500; ++i) std::this_thread::sleep_for(10ms);
      },
      "HOOK\\[detached task failed: escaped\\]");
}

TEST(SpawnDetached, AbortIsNotFatal) {
  auto a = rt::spawn_detached([]() -> rt::Task<void> { co_await rt::sleep(1h); }());
  a.abort();
  EXPECT_TRUE(eventually([&] { return a.is_finished(); }));
}

// Abort handles outlive their task: aborting after the end must be a no-op, also once the join
// handle is gone.
TEST(Task, AbortAfterEndIsHarmless) {
  rt::AbortHandle a;
  {
    auto h = rt::spawn([]() -> rt::Task<int> {
      co_await rt::sleep(0ms);
      co_return 3;
    }());
    a = h.abort_handle();
    EXPECT_EQ(h.wait_blocking(), 3);
    h.abort();
  }
  EXPECT_TRUE(a.is_finished());
  a.abort();
  a.abort();
  // The aborts are posted; give them a turn of the runtime before the handle goes.
  rt::block_on(rt::sleep(1ms));
}
