/*
 * Drives run_playback_writer end to end: the tests reserve clips on a PlaybackQueue, send chunks
 * into them and read what the writer pushed into a ring buffer. Each clip or chunk carries one
 * constant sample value, so runs() can turn the heard audio into value and length pairs that show
 * play order and losses. A test calls start() first, then reserves and sends, and uses hear() both
 * to drain the ring and to wait for the writer. The shared mode and running flags steer the writer
 * from outside, and the last test uses the queue with no writer at all.
 */
#include "pipeline/orchestrator/playback_writer.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/app_fixture.hpp"
#include "support/task_scope.hpp"

namespace {

using namespace pipeline::orchestrator;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 16000;  // blocks of 640, pacing threshold 4800

// A writer on a running bridge with a render side that the test drains by hand.
struct WriterTest : test_support::AppFixture {
  platform::webview::AppHandle app_handle = build();
  std::optional<PlaybackQueue> queue;
  rt::RingConsumer<float> render;
  SharedFlag running = std::make_shared<std::atomic<bool>>(true);
  SharedMicMode mode = std::make_shared<std::atomic<MicMode>>(MicMode::Translate);
  rt::JoinHandle<void> writer;
  std::vector<float> heard;
  test_support::TaskScope tasks;

  // The prefill goes into the ring before the writer owns the producer, so it is heard first as
  // 0.9 and counts as audio already waiting. A prefill of 6000 is above the 4800 threshold, which
  // leaves the writer no room until the test drains.
  void start(std::size_t prefill = 0, std::size_t ring_capacity = 1 << 16) {
    auto [q, clips] = PlaybackQueue::create();
    q.set_mic_mode(mode);
    queue = q;
    auto [prod, cons] = rt::SpscRing<float>::make(ring_capacity);
    prod.push(std::vector<float>(prefill, 0.9f));
    render = std::move(cons);
    PlaybackWriterArgs args{app_handle, 1, Direction::Outgoing, q, std::move(clips), std::move(prod), running, kRate};
    args.timing = {1ms, 1ms};
    writer = tasks.spawn(run_playback_writer(std::move(args)));
  }

  // The flag falls before any member is destroyed. tasks is declared last and is therefore
  // destroyed first, while the ring and the queue still exist.
  ~WriterTest() override { running->store(false); }

  // Drains the ring until `count` samples were heard in all (bounded wait).
  void hear(std::size_t count) {
    std::vector<float> buf(4096);
    // The count is a running total over all calls, since heard is not cleared: after hear(640),
    // hear(1280) waits for 640 more. The loop sleeps just when the ring was empty, and a pop may
    // bring more than was asked for, hence the GE below.
    for (int i = 0; i < 2000 && heard.size() < count; ++i) {
      const auto n = render.pop(buf);
      heard.insert(heard.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      if (n == 0) std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(heard.size(), count);
  }

  // The heard samples as runs of equal values: {value, length}.
  std::vector<std::pair<float, std::size_t>> runs() const {
    std::vector<std::pair<float, std::size_t>> out;
    for (float x : heard) {
      // A new run starts at length 0 and the next line counts its first sample, so 0.1, 0.1, 0.2
      // gives {0.1, 2}, {0.2, 1}.
      if (out.empty() || out.back().first != x) out.emplace_back(x, 0);
      out.back().second += 1;
    }
    return out;
  }
};

using Runs = std::vector<std::pair<float, std::size_t>>;

TEST_F(WriterTest, WholeClipsPlayInReservationOrderWhateverTheSendOrder) {
  start();
  auto a = queue->reserve_slot(false);
  auto b = queue->reserve_slot(false);
  auto empty = queue->reserve_slot(false);
  empty.reset();  // a clip ended without a chunk is skipped
  auto c = queue->reserve_slot(false);
  b->send(Chunk(1000, 0.2f));
  b.reset();
  c->send(Chunk(300, 0.3f));
  c.reset();
  // The data of b and c is complete by now but has to wait, because a was reserved first and is
  // still open.
  a->send(Chunk(700, 0.1f));
  // An empty chunk in the middle must not end the clip: the 100 samples after it still join the
  // first 700 in one run of 800.
  a->send(Chunk(0));
  a->send(Chunk(100, 0.1f));
  a.reset();
  hear(2100);
  EXPECT_EQ(runs(), (Runs{{0.1f, 800}, {0.2f, 1000}, {0.3f, 300}}));
  EXPECT_EQ(queue->pending_samples(), 0u);
}

TEST_F(WriterTest, AWholeClipPlaysBetweenTwoChunksOfTheOpenClip) {
  start();
  auto open = queue->reserve_slot(true);
  open->send(Chunk(640, 0.1f));
  // Waiting here makes sure the open clip has started before the whole one is reserved; without it
  // the order would depend on thread timing.
  hear(640);
  auto whole = queue->reserve_slot(false);
  whole->send(Chunk(640, 0.3f));
  hear(1280);
  open->send(Chunk(640, 0.1f));  // waits: the whole clip is not finished
  whole->send(Chunk(320, 0.3f));
  whole.reset();
  hear(2240);
  EXPECT_EQ(runs(), (Runs{{0.1f, 640}, {0.3f, 960}, {0.1f, 640}}));
}

TEST_F(WriterTest, ANewerInterruptibleClipWaitsForTheOpenOneToEnd) {
  start();
  auto first = queue->reserve_slot(true);
  first->send(Chunk(640, 0.1f));
  hear(640);
  auto second = queue->reserve_slot(true);
  second->send(Chunk(640, 0.2f));
  first->send(Chunk(640, 0.1f));
  hear(1280);
  // The second clip's chunk was sent before the first clip's second chunk, yet all 1280 samples
  // heard belong to the first.
  EXPECT_EQ(runs(), (Runs{{0.1f, 1280}}));
  first.reset();
  hear(1920);
  EXPECT_EQ(runs(), (Runs{{0.1f, 1280}, {0.2f, 640}}));
}

TEST_F(WriterTest, OriginalModeDiscardsSpeechUntilTranslateReturns) {
  mode->store(MicMode::Original);
  start(/*prefill=*/6000);  // above the pacing threshold: Original must not wait for room
  auto clip = queue->reserve_slot(false);
  clip->send(Chunk(2000, 0.2f));
  clip->send(Chunk(2000, 0.2f));
  // Nothing drains the ring here, so the count can reach 0 only if the writer takes the 4000
  // samples without pushing them.
  for (int i = 0; i < 2000 && queue->pending_samples() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(queue->pending_samples(), 0u);
  mode->store(MicMode::Translate);
  // The same clip goes on after the mode change: discarding applies to the chunks taken in
  // Original, not to the rest of the clip.
  clip->send(Chunk(500, 0.4f));
  clip.reset();
  hear(6500);
  EXPECT_EQ(runs(), (Runs{{0.9f, 6000}, {0.4f, 500}}));
}

TEST_F(WriterTest, AWriterWaitingForRoomEndsWhenTheBridgeStops) {
  start(/*prefill=*/6000);
  auto clip = queue->reserve_slot(false);
  clip->send(Chunk(3000, 0.2f));
  std::this_thread::sleep_for(5ms);
  // The chunk stays counted while the writer waits for room, and as the test does not drain,
  // stopping the bridge is the way out.
  EXPECT_EQ(queue->pending_samples(), 3000u);
  running->store(false);
  rt::block_on(writer.join());
  EXPECT_EQ(queue->pending_samples(), 0u) << "what was never taken is no longer counted";
  EXPECT_EQ(render.available(), 6000u) << "nothing was pushed past the threshold";

  // The writer is gone: no new clip, and a chunk into an old clip is not counted.
  EXPECT_FALSE(queue->reserve_slot(false).has_value());
  clip->send(Chunk(10, 0.1f));
  EXPECT_EQ(queue->pending_samples(), 0u);
}

TEST(PlaybackQueue, AfterTheWriterIsGoneNothingIsReservedOrCounted) {
  auto [queue, clips] = PlaybackQueue::create();
  auto clip = queue.reserve_slot(false);
  clip->send(Chunk());
  EXPECT_EQ(queue.pending_samples(), 0u) << "an empty chunk changes no counter";
  clip->send(Chunk(5, 0.1f));
  EXPECT_EQ(queue.pending_samples(), 5u);
  { auto drop = std::move(clips); }
  // With the receiving end destroyed a reservation yields no value, so callers have to check the
  // optional before they send.
  EXPECT_FALSE(queue.reserve_slot(false).has_value());
  clip->send(Chunk(5, 0.1f));
  EXPECT_EQ(queue.pending_samples(), 5u) << "a dropped clip swallows the chunk uncounted";
}

}  // namespace
