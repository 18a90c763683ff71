#include "rt/channel.hpp"
#include "rt/notify.hpp"
#include "rt/select.hpp"

#include "rt/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using rt_test::eventually;
using rt_test::finishes;

TEST(Channel, DeliversInOrderAndEndsWhenLastSenderGoes) {
  auto [tx, rx] = rt::unbounded_channel<int>();
  auto tx2 = tx;
  ASSERT_EQ(tx.try_send(1), rt::SendResult::Ok);
  ASSERT_EQ(tx2.try_send(2), rt::SendResult::Ok);
  tx.close();
  EXPECT_FALSE(rx.is_closed());  // one sender left
  ASSERT_EQ(tx2.try_send(3), rt::SendResult::Ok);
  tx2 = rt::Sender<int>();  // the last sender goes; queued items stay
  EXPECT_FALSE(rx.is_closed());
  auto got = rt::block_on([](rt::Receiver<int>& r) -> rt::Task<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await r.recv()) out.push_back(*v);
    co_return out;
  }(rx));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(rx.is_closed());
}

TEST(Channel, ClosingWakesBothSides) {
  {  // the last sender going wakes a waiting receiver
    auto [tx, rx] = rt::unbounded_channel<int>();
    auto h = rt::spawn(
        [](rt::Receiver<int> r) -> rt::Task<bool> { co_return (co_await r.recv()).has_value(); }(std::move(rx)));
    rt_test::settle();
    tx.close();
    ASSERT_TRUE(finishes(h));
    EXPECT_FALSE(h.wait_blocking());
  }
  {  // closing the receiver wakes a sender waiting for room, and later sends fail
    auto [tx, rx] = rt::channel<int>(1);
    ASSERT_EQ(tx.try_send(1), rt::SendResult::Ok);
    ASSERT_EQ(tx.try_send(2), rt::SendResult::Full);
    auto h = rt::spawn([](rt::Sender<int> s) -> rt::Task<bool> { co_return co_await s.send(2); }(tx));
    rt_test::settle();
    EXPECT_FALSE(h.is_finished());
    rx.close();
    ASSERT_TRUE(finishes(h));
    EXPECT_FALSE(h.wait_blocking());
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.try_send(3), rt::SendResult::Closed);
    EXPECT_EQ(rx.try_recv(), 1);  // what was queued before the close is still there
    EXPECT_TRUE(rx.is_closed());
  }
  {  // dropping the receiver closes it too
    auto [tx, rx] = rt::unbounded_channel<int>();
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.try_send(1), rt::SendResult::Closed);
  }
}

TEST(Channel, BoundedSendWaitsForRoom) {
  auto [tx, rx] = rt::channel<int>(2);
  auto h = rt::spawn([](rt::Sender<int> s) -> rt::Task<void> {
    for (int i = 0; i < 50; ++i) co_await s.send(i);
  }(tx));
  tx.close();
  std::vector<int> got;
  rt::block_on([](rt::Receiver<int>& r, std::vector<int>& out) -> rt::Task<void> {
    while (auto v = co_await r.recv()) {
      EXPECT_LE(r.size(), 2u);
      out.push_back(*v);
    }
  }(rx, got));
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], i);
}

// A receiver aborted while it waits, or just as an item arrives, must leave that item in the
// channel: every sent item is either returned by the aborted recv or received afterwards.
TEST(Channel, CancelledReceiveLosesNoItem) {
  for (int round = 0; round < 200; ++round) {
    auto [tx, rx] = rt::unbounded_channel<int>();
    auto shared_rx = std::make_shared<rt::Receiver<int>>(std::move(rx));
    std::atomic<int> taken_by_aborted{-1};
    auto h = rt::spawn([](std::shared_ptr<rt::Receiver<int>> r, std::atomic<int>* taken) -> rt::Task<void> {
      auto v = co_await r->recv();
      if (v) taken->store(*v);
    }(shared_rx, &taken_by_aborted));
    if (round % 2) std::this_thread::yield();
    tx.try_send(round);
    h.abort();
    ASSERT_TRUE(finishes(h));
    auto left = shared_rx->try_recv();
    int seen = (taken_by_aborted.load() == round) + (left == round);
    EXPECT_EQ(seen, 1) << "round " << round;
  }
}

TEST(Channel, SendAndRecvAcrossThreadsKeepEveryItem) {
  auto [tx, rx] = rt::channel<int>(8);
  constexpr int kSenders = 4, kEach = 2000;
  std::vector<std::thread> threads;
  std::vector<rt::JoinHandle<void>> tasks;
  for (int s = 0; s < kSenders; ++s) {
    if (s % 2) {
      tasks.push_back(rt::spawn([](rt::Sender<int> t, int base) -> rt::Task<void> {
        for (int i = 0; i < kEach; ++i) co_await t.send(base + i);
      }(tx, s * kEach)));
    } else {
      threads.emplace_back([t = tx, base = s * kEach]() mutable {
        for (int i = 0; i < kEach; ++i) {
          while (t.try_send(base + i) == rt::SendResult::Full) std::this_thread::yield();
        }
      });
    }
  }
  tx.close();
  std::vector<int> last(kSenders, -1);
  int count = rt::block_on([](rt::Receiver<int>& r, std::vector<int>& last) -> rt::Task<int> {
    int n = 0;
    while (auto v = co_await r.recv()) {
      int s = *v / kEach;
      EXPECT_GT(*v, last[s]);  // per-sender order
      last[s] = *v;
      ++n;
    }
    co_return n;
  }(rx, last));
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, kSenders * kEach);
}

TEST(Select, ReturnsTheReadyBranchAndTakesNothing) {
  auto [tx1, rx1] = rt::unbounded_channel<int>();
  auto [tx2, rx2] = rt::unbounded_channel<int>();
  tx2.try_send(20);
  auto idx = rt::block_on([](rt::Receiver<int>& a, rt::Receiver<int>& b) -> rt::Task<std::size_t> {
    co_return co_await rt::select(a.ready(), b.ready());
  }(rx1, rx2));
  EXPECT_EQ(idx, 1u);
  EXPECT_EQ(rx2.size(), 1u);

  auto timeout = rt::block_on([](rt::Receiver<int>& a) -> rt::Task<std::size_t> {
    co_return co_await rt::select(a.ready(), rt::sleep(1ms));
  }(rx1));
  EXPECT_EQ(timeout, 1u);
  // The cancelled readiness wait left no waiter behind: a later send wakes a fresh recv.
  tx1.try_send(10);
  EXPECT_EQ(rt::block_on(rx1.recv()), 10);
}

// Items race into two channels while the consumer selects over both; whichever branch loses, no
// item disappears.
TEST(Select, LosingBranchNeverEatsAnItem) {
  auto [tx1, rx1] = rt::unbounded_channel<int>();
  auto [tx2, rx2] = rt::unbounded_channel<int>();
  constexpr int kEach = 3000;
  std::thread p1([t = tx1]() mutable {
    for (int i = 0; i < kEach; ++i) t.try_send(i);
  });
  std::thread p2([t = tx2]() mutable {
    for (int i = 0; i < kEach; ++i) t.try_send(i);
  });
  tx1.close();
  tx2.close();
  int got = rt::block_on([](rt::Receiver<int>& a, rt::Receiver<int>& b) -> rt::Task<int> {
    int n = 0;
    while (!a.is_closed() || !b.is_closed()) {
      std::vector<rt::Task<void>> waits;
      if (!a.is_closed()) waits.push_back(a.ready());
      if (!b.is_closed()) waits.push_back(b.ready());
      if (waits.size() == 1) waits.push_back(rt::sleep(1h));
      co_await rt::select(std::move(waits));
      while (a.try_recv()) ++n;
      while (b.try_recv()) ++n;
    }
    co_return n;
  }(rx1, rx2));
  p1.join();
  p2.join();
  EXPECT_EQ(got, 2 * kEach);
}

TEST(Notify, StoresOnePermit) {
  rt::Notify n;
  n.notify_one();
  n.notify_one();
  rt::block_on(n.notified());  // the stored permit
  auto h = rt::spawn([](rt::Notify& n) -> rt::Task<void> { co_await n.notified(); }(n));
  rt_test::settle();
  EXPECT_FALSE(h.is_finished()) << "a second permit was stored";
  n.notify_one();
  EXPECT_TRUE(finishes(h));
}

TEST(Notify, WaitersAndCancellation) {
  rt::Notify n;
  std::vector<rt::JoinHandle<void>> hs;
  for (int i = 0; i < 3; ++i)
    hs.push_back(rt::spawn([](rt::Notify& n) -> rt::Task<void> { co_await n.notified(); }(n)));
  // notify_waiters wakes only tasks already parked, and on a loaded machine a moment's settling
  // does not guarantee that they are: notify until every one has woken. None may stay behind, or
  // it would take the permit meant for the waiter below.
  const bool all_woken = rt_test::eventually([&] {
    n.notify_waiters();
    return std::all_of(hs.begin(), hs.end(), [](const auto& h) { return h.is_finished(); });
  });
  ASSERT_TRUE(all_woken);

  // A waiter cancelled before the notification takes nothing: the permit is stored for the next.
  auto gone = rt::spawn([](rt::Notify& n) -> rt::Task<void> { co_await n.notified(); }(n));
  rt_test::settle();
  gone.abort();
  ASSERT_TRUE(finishes(gone));
  n.notify_one();
  auto next = rt::spawn([](rt::Notify& n) -> rt::Task<void> { co_await n.notified(); }(n));
  EXPECT_TRUE(finishes(next));
}
