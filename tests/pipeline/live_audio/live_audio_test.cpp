/*
 * Tests the bounded queue that carries audio from a sender to a receiver, with a clock moved by
 * hand so that ages are exact. Chunks leave unheard when the queue holds over 32000 samples (2 s
 * at 16 per millisecond), when they grow older than 2 s, or when a connection is prepared or
 * everything is discarded. Those samples add to a count that the next receive or take_dropped
 * reports and clears.
 */
#include "pipeline/live_audio/live_audio.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>

#include "rt/task.hpp"

namespace {

using namespace pipeline::live_audio;
using namespace std::chrono_literals;

// A monotonic clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<Instant::rep>> ticks = std::make_shared<std::atomic<Instant::rep>>(1'000'000'000'000);
  Clock clock() const {
    return [t = ticks] { return Instant(Instant::duration(t->load())); };
  }
  Instant now() const { return Instant(Instant::duration(ticks->load())); }
  void advance(std::chrono::nanoseconds d) {
    ticks->fetch_add(std::chrono::duration_cast<Instant::duration>(d).count());
  }
};

// Each sample holds start plus its index, so the front value of a received chunk shows what was
// cut: 8000 at the front means 8000 samples lost.
std::vector<float> samples(std::size_t n, float start = 0) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

// Blocks until a chunk arrives or the sender is gone, so calling it on an empty queue with a live
// sender and no other thread would hang.
std::optional<ReceivedChunk> recv_now(Receiver& rx) { return rt::block_on(rx.recv()); }

class LiveAudio : public testing::Test {
 protected:
  ManualClock clock;
  std::pair<Sender, Receiver> q = channel(clock.clock());
  Sender& tx = q.first;
  Receiver& rx = q.second;
};

TEST_F(LiveAudio, OversizedChunkKeepsItsTail) {
  EXPECT_FALSE(tx.send(samples(40000)));
  EXPECT_EQ(rx.snapshot(), (QueueSnapshot{2000, 0, 500, 2000}));
  auto c = recv_now(rx);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->samples.size(), 32000u);
  EXPECT_EQ(c->samples.front(), 8000.0f);
  EXPECT_EQ(c->dropped, 8000u);
}

TEST_F(LiveAudio, BoundDropsOldestChunksAndRecvReportsDropsOnce) {
  for (int i = 0; i < 3; ++i) tx.send(samples(10000, static_cast<float>(i)));
  tx.send(samples(5000, 3));
  // The fourth chunk makes 35000 samples, 3000 over the bound. The whole 10000-sample front chunk
  // goes, not just the excess, leaving 25000.
  EXPECT_EQ(rx.snapshot().queued_ms, samples_to_ms(25000));
  auto first = recv_now(rx);
  EXPECT_EQ(first->samples.front(), 1.0f);  // the chunk that started with 0 is gone
  EXPECT_EQ(first->dropped, 10000u);
  EXPECT_EQ(recv_now(rx)->dropped, 0u);
}

TEST_F(LiveAudio, StaleChunksAreDroppedStrictlyAfterTwoSeconds) {
  tx.send(samples(100));
  clock.advance(1ms);
  tx.send(samples(200));
  clock.advance(2s - 1ms);  // the first is exactly 2 s old, the second younger
  auto c = recv_now(rx);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->samples.size(), 100u);
  EXPECT_EQ(c->age_ms, 2000u);
  clock.advance(2ms);  // the second is now 2.001 s old
  // Taking a snapshot drops stale chunks itself, but leaves the count for take_dropped to collect.
  EXPECT_EQ(rx.snapshot().dropped_ms, samples_to_ms(200));
  EXPECT_EQ(rx.take_dropped(), 200u);
  EXPECT_EQ(rx.take_dropped(), 0u);
}

TEST_F(LiveAudio, ClosingTheSenderDeliversWhatIsLeftThenEnds) {
  tx.send(samples(10));
  tx.send(samples(20));
  { Sender gone = std::move(tx); }
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(recv_now(rx)->samples.size(), 10u);
  EXPECT_EQ(recv_now(rx)->samples.size(), 20u);
  EXPECT_FALSE(recv_now(rx));
}

TEST_F(LiveAudio, WaitingRecvWakesOnSendAndOnClose) {
  std::thread feeder([&] {
    std::this_thread::sleep_for(20ms);
    tx.send(samples(7));
    std::this_thread::sleep_for(20ms);
    Sender gone = std::move(tx);
  });
  auto got = recv_now(rx);
  auto end = recv_now(rx);
  // Joined before the assertions, because a failing ASSERT returns and would destroy a joinable
  // thread.
  feeder.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->samples.size(), 7u);
  EXPECT_FALSE(end);
}

TEST_F(LiveAudio, PrepareConnectionTrimsBacklog) {
  for (int i = 0; i < 4; ++i) tx.send(samples(5000));
  rx.prepare_connection();
  // All four chunks are fresh, so amount alone decides: 20000 samples are 1250 ms, and removing
  // one chunk is enough.
  EXPECT_EQ(rx.snapshot().queued_ms, samples_to_ms(15000));
  EXPECT_EQ(rx.take_dropped(), 5000u);

  rx.discard_all();
  rx.take_dropped();
  // 12000 samples, the front 1.5 s old: chunks go from the front until the front is at most 1 s old.
  tx.send(samples(4000));
  clock.advance(400ms);
  tx.send(samples(4000));
  clock.advance(100ms);
  tx.send(samples(4000));
  clock.advance(1000ms);  // ages 1.5 s, 1.1 s, 1.0 s
  // The 12000 samples are only 750 ms, so age decides here; a front exactly 1 s old stays.
  rx.prepare_connection();
  EXPECT_EQ(rx.take_dropped(), 8000u);
  EXPECT_EQ(rx.snapshot().oldest_ms, 1000u);
}

TEST_F(LiveAudio, ReturnedAudioGoesFirstAndIsBoundLikeTheRest) {
  const Instant old = clock.now();
  clock.advance(2500ms);
  rx.return_audio(Chunk{samples(100), old});
  // At 2.5 s old the returned chunk is past the age limit, so it is dropped and counted like any
  // stale one.
  EXPECT_EQ(rx.take_dropped(), 100u);

  tx.send(samples(30000));
  rx.return_audio(Chunk{samples(8000, 5), clock.now()});
  EXPECT_EQ(rx.take_dropped(), 8000u);  // the returned chunk is the oldest, so it goes first
  EXPECT_EQ(rx.snapshot().queued_ms, samples_to_ms(30000));

  // A taken chunk handed back is delivered again first, with its original queue time.
  clock.advance(300ms);
  tx.send(samples(1000));
  auto c = recv_now(rx);
  const Instant queued_at = c->queued_at;
  rx.return_audio(Chunk{std::move(c->samples), queued_at});
  auto again = recv_now(rx);
  EXPECT_EQ(again->samples.size(), 30000u);
  EXPECT_EQ(again->queued_at, queued_at);
  EXPECT_EQ(again->age_ms, 300u);
}

TEST_F(LiveAudio, EmptySendsAndADroppedReceiver) {
  EXPECT_FALSE(tx.send({}));
  EXPECT_EQ(rx.snapshot(), (QueueSnapshot{0, 0, 0, 0}));
  tx.send(samples(16000));
  clock.advance(250ms);
  EXPECT_EQ(rx.snapshot(), (QueueSnapshot{1000, 250, 0, 1000}));
  auto shared = rx.shared();
  { Receiver gone = std::move(rx); }
  // The shared state outlives the receiver: its queued audio is cleared, but the peak remains.
  EXPECT_EQ(shared->snapshot().queued_ms, 0u);
  EXPECT_EQ(shared->snapshot().high_water_ms, 1000u);
  EXPECT_FALSE(tx.send({}));
  // True reports a send after the receiver has gone; an empty chunk gives false even then.
  EXPECT_TRUE(tx.send(samples(1)));
}

TEST_F(LiveAudio, DiscardAllCountsEverythingAndResetsHighWater) {
  tx.send(samples(300));
  tx.send(samples(500));
  rx.discard_all();
  EXPECT_EQ(rx.snapshot(), (QueueSnapshot{0, 0, samples_to_ms(800), 0}));
  EXPECT_EQ(rx.take_dropped(), 800u);
}

}  // namespace
