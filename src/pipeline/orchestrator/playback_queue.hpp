#pragma once
// The ordered clips of translated speech of one output. A producer reserves its clip the moment the
// order of speech is decided and fills it later, possibly much later; the output's playback writer
// takes clips in reservation order, so speech is heard in that order and not in the order in which
// synthesis happens to finish.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "pipeline/orchestrator/modes.hpp"
#include "rt/channel.hpp"

namespace pipeline::orchestrator {

// Mono 32-bit float samples at the output's device rate.
using Chunk = std::vector<float>;

// One reserved clip as the writer receives it.
struct ClipRx {
  rt::Receiver<Chunk> samples;
  // An interruptible clip stays open while whole clips reserved after it play between its chunks.
  bool interruptible = false;
};

// The producer's handle of one clip. Destroying it ends the clip.
class ClipTx {
 public:
  ClipTx(rt::Sender<Chunk> samples, SharedCounter pending)
      : samples_(std::move(samples)), pending_(std::move(pending)) {}
  ClipTx(ClipTx&&) noexcept = default;
  ClipTx& operator=(ClipTx&&) noexcept = default;
  ClipTx(const ClipTx&) = delete;
  ClipTx& operator=(const ClipTx&) = delete;

  // Never waits and reports nothing: a clip the writer has dropped swallows the chunk.
  void send(Chunk chunk);

 private:
  rt::Sender<Chunk> samples_;
  SharedCounter pending_;
};

class PlaybackQueue {
 public:
  // The queue and the receiving side of its clip channel, which belongs to the writer.
  static std::pair<PlaybackQueue, rt::Receiver<ClipRx>> create();

  // Fixes the clip's place in the playback order; none when the writer is gone.
  std::optional<ClipTx> reserve_slot(bool interruptible);

  // Samples sent into clips and not yet taken by the writer.
  std::uint64_t pending_samples() const noexcept { return pending_->load(std::memory_order_relaxed); }
  // Lowers the count for samples the writer took or dropped.
  void take_pending(std::uint64_t samples) const noexcept { pending_->fetch_sub(samples, std::memory_order_relaxed); }

  // Only the virtual microphone's queue carries the bridge's microphone mode: while it reads
  // Original, translated speech is discarded instead of played.
  void set_mic_mode(SharedMicMode mode) { mic_mode_ = std::move(mode); }
  bool discards_speech() const noexcept {
    return mic_mode_ && mic_mode_->load(std::memory_order_acquire) == MicMode::Original;
  }

 private:
  PlaybackQueue(rt::Sender<ClipRx> clips, SharedCounter pending)
      : clips_(std::move(clips)), pending_(std::move(pending)) {}

  rt::Sender<ClipRx> clips_;
  SharedCounter pending_;
  SharedMicMode mic_mode_;
};

}  // namespace pipeline::orchestrator
