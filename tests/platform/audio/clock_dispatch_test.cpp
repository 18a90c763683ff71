/*
 * Checks the audio clock in its manual, real and scaled modes, and the queues, semaphores and
 * delayed posts that take their deadlines from it. In manual mode time moves only through
 * advance(), so a test with a sleeping thread first calls await_sleepers(); otherwise that thread
 * could work out its deadline after the time had already moved. An empty q.sync() serves as a
 * barrier: when it returns, the blocks that were ready before it have run. The clock is shared by
 * the whole process, so each test leaves it on real time.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/audio/clock.hpp"
#include "platform/audio/dispatch.hpp"

using namespace platform::audio;
using namespace std::chrono_literals;

namespace {

struct ManualClock : ::testing::Test {
  void SetUp() override { audio_clock().set_manual(); }
  void TearDown() override { audio_clock().set_real(); }
};

TEST_F(ManualClock, SleeperWakesOnlyWhenTimeReachesItsDeadline) {
  std::atomic<bool> woke{false};
  std::thread t([&] {
    sleep_for(5s);
    woke = true;
  });
  ASSERT_TRUE(audio_clock().await_sleepers(1));
  audio_clock().advance(4s);
  ASSERT_TRUE(audio_clock().await_sleepers(1));  // went back to sleep: 1 s still to go
  EXPECT_FALSE(woke);
  audio_clock().advance(1s);
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(audio_clock().sleepers(), 0);
}

TEST_F(ManualClock, SwitchingToRealTimeReleasesManualSleepersWithoutJumpingBack) {
  auto before = audio_clock().now();
  std::thread t([] { sleep_for(1ms); });
  ASSERT_TRUE(audio_clock().await_sleepers(1));
  audio_clock().set_real();  // the sleeper now waits one real millisecond
  t.join();
  EXPECT_GE(audio_clock().now(), before);
  audio_clock().set_manual();
}

TEST_F(ManualClock, SerialQueueRunsDelayedBlocksInDeadlineOrderAfterTheReadyOnes) {
  std::mutex m;
  std::vector<std::string> order;
  auto note = [&](std::string s) {
    // The text is copied into the block because the parameter is gone by the time a delayed block
    // runs.
    return [&, s] {
      std::lock_guard lock(m);
      order.push_back(s);
    };
  };
  SerialQueue q("test.queue");
  q.after(2s, note("late"));
  q.after(1s, note("early"));
  // Same deadline as the block before it, so the order of submission decides.
  q.after(1s, note("early-second"));
  q.async(note("now"));
  q.sync([] {});
  EXPECT_EQ(order, (std::vector<std::string>{"now"}));

  audio_clock().advance(1s);
  q.sync([] {});  // submitted after the deadline passed: runs after the blocks that were due
  EXPECT_EQ(order, (std::vector<std::string>{"now", "early", "early-second"}));
  audio_clock().advance(1s);
  q.sync([] {});
  EXPECT_EQ(order, (std::vector<std::string>{"now", "early", "early-second", "late"}));
}

TEST_F(ManualClock, SyncOntoTheCurrentQueueIsRefusedAndExceptionsCrossSync) {
  SerialQueue q("test.self");
  bool refused = false;
  // A queue waiting for itself would never finish, so the inner sync throws. It is caught inside
  // the block, which lets the outer sync return normally.
  q.sync([&] {
    EXPECT_TRUE(q.is_current());
    try {
      q.sync([] {});
    } catch (const std::logic_error&) {
      refused = true;
    }
  });
  EXPECT_TRUE(refused);
  EXPECT_FALSE(q.is_current());
  EXPECT_THROW(q.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
}

TEST_F(ManualClock, DestroyingAQueueRunsQueuedBlocksAndDropsDelayedOnes) {
  std::atomic<int> ran{0};
  {
    SerialQueue q("test.teardown");
    // Adds 100 so that a delayed block that did run would show: 103 in place of 3.
    q.after(1s, [&] { ran += 100; });
    for (int i = 0; i < 3; ++i) q.async([&] { ++ran; });
    EXPECT_EQ(queues_with_pending_blocks().size() >= 1, true);
  }
  EXPECT_EQ(ran, 3);
  EXPECT_TRUE(queues_with_pending_blocks().empty());
}

TEST_F(ManualClock, SemaphoreWaitTimesOutOnVirtualTimeOrTakesASignal) {
  Semaphore sem;
  std::atomic<int> result{-1};
  std::thread t([&] { result = sem.wait_until(audio_clock().now() + 5s) ? 1 : 0; });
  ASSERT_TRUE(audio_clock().await_sleepers(1));
  audio_clock().advance(5s);
  t.join();
  EXPECT_EQ(result, 0);

  std::thread t2([&] { result = sem.wait_until(audio_clock().now() + 5s) ? 1 : 0; });
  ASSERT_TRUE(audio_clock().await_sleepers(1));
  sem.signal();
  t2.join();
  EXPECT_EQ(result, 1);
}

TEST_F(ManualClock, GlobalQueueRunsADelayedPostWhenTimeComes) {
  Semaphore done;
  post_global_after(Qos::Background, 2s, [&] { done.signal(); });
  audio_clock().advance(1s);
  // A deadline of now makes this a poll. One of the two seconds has passed, so there is no signal
  // to take.
  EXPECT_FALSE(done.wait_until(audio_clock().now()));
  audio_clock().advance(1s);
  done.wait();
}

TEST(ScaledClock, RunsFasterThanWallTime) {
  audio_clock().set_scaled(1000);
  auto v0 = audio_clock().now();
  auto w0 = std::chrono::steady_clock::now();
  sleep_for(2s);  // two virtual seconds: about 2 ms of wall time
  auto wall = std::chrono::steady_clock::now() - w0;
  EXPECT_GE(audio_clock().now() - v0, 2s);
  EXPECT_LT(wall, 1s);
  audio_clock().set_real();
}

}  // namespace

namespace {

TEST_F(ManualClock, AQueueReleasedFromItsOwnBlockFinishesThatBlock) {
  auto q = std::make_shared<SerialQueue>("test.self-release");
  Semaphore done;
  std::atomic<bool> finished{false};
  q->async([&, keep = std::weak_ptr<SerialQueue>(q)] {
    // After this line the block uses only the test's own locals, and these stay alive because the
    // test waits on done. The weak pointer in the capture does not keep the queue alive.
    q.reset();  // the last owner lets go while this block runs
    finished = true;
    done.signal();
  });
  done.wait();
  EXPECT_TRUE(finished);
}

}  // namespace
