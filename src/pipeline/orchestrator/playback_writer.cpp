/*
 * Moves clips from the queue into the speech ring in one coroutine. A whole clip is played to its
 * end before anything else is looked at, while an interruptible clip is parked in open_ and gives
 * way between its chunks. Chunks are cut into blocks that wait for room, pass through the catch-up
 * processor and are pushed. A false result from an inner step means that running was cleared, and
 * run then returns.
 */
#include "pipeline/orchestrator/playback_writer.hpp"

#include <algorithm>
#include <optional>
#include <span>

#include "pipeline/catchup/wsola.hpp"
#include "rt/select.hpp"

namespace pipeline::orchestrator {

std::size_t ring_room_threshold(std::uint32_t rate) noexcept {
  // 48000 gives 14400 samples; 3000 would give 900 and is raised to 1024.
  return std::max<std::size_t>(static_cast<std::size_t>(rate) * 300 / 1000, 1024);
}

// 48000 gives 1920 samples; the floor of 256 takes over below a rate of 6400.
std::size_t playback_block_size(std::uint32_t rate) noexcept { return std::max<std::size_t>(rate / 25, 256); }

namespace {

class Writer {
 public:
  explicit Writer(PlaybackWriterArgs args)
      : queue_(std::move(args.queue)),
        clips_(std::move(args.clips)),
        ring_(std::move(args.ring)),
        running_(std::move(args.running)),
        timing_(args.timing),
        threshold_(ring_room_threshold(args.rate)),
        block_(playback_block_size(args.rate)),
        wsola_(args.rate),
        reporter_(std::move(args.app), args.generation, args.direction, args.rate, std::move(args.clock)) {}

  rt::Task<void> run() {
    for (;;) {
      std::optional<ClipRx> clip;
      if (!open_) {
        clip = co_await clips_.recv();
        if (!clip) co_return;  // cannot happen while this writer's queue clone holds a sender
      } else {
        const auto which = co_await rt::select(clips_.ready(), open_->samples.ready());
        if (which == 0) {
          clip = clips_.try_recv();
          if (!clip) continue;
        } else {
          if (auto chunk = open_->samples.try_recv()) {
            if (!co_await play_chunk(*chunk)) co_return;
            continue;
          }
          // An empty read alone does not end the clip; its channel must be closed as well.
          if (!open_->samples.is_closed()) continue;
          if (!co_await flush()) co_return;
          open_.reset();
          report();
          continue;
        }
      }

      if (!clip->interruptible) {
        // Writes out what the processor still holds of the open clip, so its tail is not mixed
        // into the whole clip.
        if (open_ && !co_await flush()) co_return;
        // Nothing else is looked at until this clip ends; the open clip's chunks wait.
        if (!co_await play_to_end(*clip)) co_return;
        if (!co_await flush()) co_return;
        report();
        continue;
      }
      if (!open_) {
        open_ = std::move(clip);
        continue;
      }
      // Two interruptible clips are not interleaved: the open one is waited for to its end before
      // the new one takes its place.
      if (!co_await play_to_end(*open_)) co_return;
      if (!co_await flush()) co_return;
      open_ = std::move(clip);
    }
  }

 private:
  bool running() const { return running_->load(std::memory_order_acquire); }

  float report() { return reporter_.report(queue_, ring_, wsola_.speed()); }

  rt::Task<bool> play_to_end(ClipRx& clip) {
    while (auto chunk = co_await clip.samples.recv()) {
      if (!co_await play_chunk(*chunk)) co_return false;
    }
    co_return true;
  }

  rt::Task<bool> play_chunk(const Chunk& chunk) {
    if (chunk.empty()) {
      report();
      co_return true;
    }
    std::size_t at = 0;
    while (at < chunk.size()) {
      const std::size_t n = std::min(block_, chunk.size() - at);
      // Speech that will be discarded needs no room, so a switch to Original also ends this wait.
      while (ring_.fill() >= threshold_ && !queue_.discards_speech()) {
        if (!running()) {
          // The unplayed rest leaves the count: with 5000 samples and `at` at 1920, that is 3080.
          queue_.take_pending(chunk.size() - at);
          co_return false;
        }
        report();
        co_await rt::sleep(timing_.room_wait);
      }
      if (queue_.discards_speech()) {
        queue_.take_pending(chunk.size() - at);
        report();
        co_return true;
      }
      // Reported before take_pending, so the queue's count still includes this block.
      const float backlog = report();
      queue_.take_pending(n);
      const auto out = wsola_.process_block(std::span<const float>(chunk.data() + at, n), backlog);
      at += n;
      if (!out.empty() && !co_await push_to_ring(out)) {
        queue_.take_pending(chunk.size() - at);
        co_return false;
      }
    }
    report();
    co_return true;
  }

  rt::Task<bool> push_to_ring(std::span<const float> samples) {
    std::size_t written = 0;
    for (;;) {
      if (written == samples.size()) co_return true;
      // Checked after the completion test, so an empty or fully written span succeeds even when
      // the bridge is stopping.
      if (!running()) co_return false;
      written += ring_.push(samples.subspan(written));
      if (written < samples.size()) co_await rt::sleep(timing_.push_wait);
    }
  }

  rt::Task<bool> flush() { co_return co_await push_to_ring(wsola_.flush()); }

  PlaybackQueue queue_;
  rt::Receiver<ClipRx> clips_;
  rt::RingProducer<float> ring_;
  SharedFlag running_;
  PlaybackWriterTiming timing_;
  std::size_t threshold_;
  std::size_t block_;
  catchup::Wsola wsola_;
  BacklogReporter reporter_;
  std::optional<ClipRx> open_;
};

}  // namespace

rt::Task<void> run_playback_writer(PlaybackWriterArgs args) {
  Writer writer(std::move(args));
  co_await writer.run();
}

}  // namespace pipeline::orchestrator
