/*
 * Carries speech from producers to the writer through nested channels: a channel of clips, each
 * holding its own channel of chunks. All clips of a queue share one sample counter, raised by send
 * and lowered through take_pending.
 */
#include "pipeline/orchestrator/playback_queue.hpp"

namespace pipeline::orchestrator {

void ClipTx::send(Chunk chunk) {
  const auto n = static_cast<std::uint64_t>(chunk.size());
  // Counted before the chunk becomes visible, so the backlog never reads low.
  pending_->fetch_add(n, std::memory_order_relaxed);
  if (samples_.try_send(std::move(chunk)) != rt::SendResult::Ok) {
    // A refused chunk never reaches the writer, so its samples come off again here.
    pending_->fetch_sub(n, std::memory_order_relaxed);
  }
}

std::pair<PlaybackQueue, rt::Receiver<ClipRx>> PlaybackQueue::create() {
  auto [tx, rx] = rt::unbounded_channel<ClipRx>();
  return {PlaybackQueue(std::move(tx), std::make_shared<std::atomic<std::uint64_t>>(0)), std::move(rx)};
}

std::optional<ClipTx> PlaybackQueue::reserve_slot(bool interruptible) {
  auto [tx, rx] = rt::unbounded_channel<Chunk>();
  ClipRx clip{std::move(rx), interruptible};
  if (clips_.try_send(std::move(clip)) != rt::SendResult::Ok) return std::nullopt;
  return ClipTx(std::move(tx), pending_);
}

}  // namespace pipeline::orchestrator
