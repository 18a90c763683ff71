#include "rt/task.hpp"

#include "rt/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>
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

// An exception that notes where it died. A task's exception must die on the thread that took it
// out, once that thread is done with it: a copy left in the task's state (or the spawning
// machinery) would free it later on a worker, racing with the reads the joiner made.
struct Witness {
  std::atomic<int>* live;
  std::thread::id* died_on;
  Witness(std::atomic<int>* l, std::thread::id* d) : live(l), died_on(d) { ++*live; }
  Witness(const Witness& o) : live(o.live), died_on(o.died_on) { ++*live; }
  ~Witness() {
    *died_on = std::this_thread::get_id();
    --*live;
  }
};

rt::Task<void> throw_witness(std::atomic<int>* live, std::thread::id* died_on) {
  co_await rt::sleep(0ms);
  throw Witness(live, died_on);
}

TEST(Task, TheJoiningThreadIsTheLastOwnerOfTheTasksException) {
  struct Seen {
    std::atomic<int> live{0};
    std::thread::id died_on, joiner;
    int live_after_catch = -1;
  };
  // Joined from a task, and from a blocking call, with the handle still held after the catch.
  using Joiner = rt::Task<void> (*)(Seen*);
  const std::vector<std::pair<const char*, Joiner>> cases = {
      {"join",
       [](Seen* s) -> rt::Task<void> {
         auto h = rt::spawn(throw_witness(&s->live, &s->died_on));
         try {
           co_await h.join();
         } catch (const Witness&) {
           s->joiner = std::this_thread::get_id();
         }
         s->live_after_catch = s->live.load();
       }},
      {"blocking call",
       [](Seen* s) -> rt::Task<void> {
         try {
           co_await rt::spawn_blocking([s] { throw Witness(&s->live, &s->died_on); });
         } catch (const Witness&) {
           s->joiner = std::this_thread::get_id();
         }
         s->live_after_catch = s->live.load();
       }},
  };
  for (const auto& [name, joiner] : cases) {
    Seen s;
    rt::block_on(joiner(&s));
    EXPECT_EQ(s.live_after_catch, 0) << name << ": a copy outlived the catch";
    EXPECT_EQ(s.died_on, s.joiner) << name;
  }

  Seen s;
  auto h = rt::spawn(throw_witness(&s.live, &s.died_on));
  EXPECT_THROW(h.wait_blocking(), Witness);
  EXPECT_EQ(s.live.load(), 0) << "blocking wait: a copy outlived the catch";
  EXPECT_EQ(s.died_on, std::this_thread::get_id());
  EXPECT_THROW(h.wait_blocking(), std::logic_error) << "the result is handed over once";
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
        rt::set_fatal_hook([](std::string_view text, const std::source_location&) {
          fprintf(stderr, "HOOK[%.*s]\n", int(text.size()), text.data());
        });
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
