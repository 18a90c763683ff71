/*
 * Passes timed audio chunks from a sender to a receiver through a bounded queue that both reach
 * under one mutex. Sending, receiving and snapshots first drop chunks that are too old, and a full
 * queue gives up its oldest audio instead of making the sender wait. Dropped samples add up until
 * the receiver takes the count. A waiting receiver is woken by a push or by the sender closing,
 * and then checks the queue again.
 */
#include "pipeline/live_audio/live_audio.hpp"

#include <algorithm>

namespace pipeline::live_audio {

std::uint64_t elapsed_ms(Instant from, Instant to) {
  // A negative difference would wrap to a huge unsigned number.
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

Shared::Shared(Clock clock) : clock_(std::move(clock)) {}

// The caller holds the mutex. Looking only at the front is enough because chunks stand in order of
// age.
void Shared::drop_stale() {
  // The clock is read anew for each chunk: dropping can take a while on a long queue.
  while (!queue_.empty() && clock_() - queue_.front().queued_at > kMaxAge) pop_oldest();
}

// Needs the mutex and a queue that is not empty. Keeps queued_samples_ equal to the sum of the
// chunk sizes.
void Shared::pop_oldest() {
  const auto n = queue_.front().samples.size();
  queued_samples_ -= n;
  dropped_samples_ += n;
  queue_.pop_front();
}

QueueSnapshot Shared::snapshot() {
  std::lock_guard lock(mutex_);
  drop_stale();
  QueueSnapshot s;
  s.queued_ms = samples_to_ms(queued_samples_);
  s.oldest_ms = queue_.empty() ? 0 : elapsed_ms(queue_.front().queued_at, clock_());
  s.dropped_ms = samples_to_ms(dropped_samples_);
  s.high_water_ms = samples_to_ms(high_water_samples_);
  return s;
}

void Shared::begin_attempt() {
  std::lock_guard lock(mutex_);
  drop_stale();
  // The peak restarts from what is waiting now, so it describes this attempt alone.
  high_water_samples_ = queued_samples_;
}

Sender& Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    // Closing first tells the old queue's receiver that its input has ended.
    close();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

Sender::~Sender() { close(); }

// Chunks already queued stay readable; the notification wakes a receiver waiting in ready(). A
// second call does nothing.
void Sender::close() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex_);
    shared_->sender_closed_ = true;
  }
  shared_->notify_.notify_one();
  shared_.reset();
}

// Returns true only when the receiver has closed and the samples were not taken.
bool Sender::send(std::vector<float> samples) {
  if (samples.empty()) return false;
  auto& s = *shared_;
  {
    std::lock_guard lock(s.mutex_);
    if (s.receiver_closed_) return true;
    s.drop_stale();
    std::uint64_t n = samples.size();
    // A chunk 100 samples over the bound loses its first 100, keeping the newest audio. Afterwards
    // n fits the bound, so the loop that makes room ends at the latest with an empty queue.
    if (n > kQueueBoundSamples) {
      std::vector<float> tail(samples.end() - static_cast<std::ptrdiff_t>(kQueueBoundSamples), samples.end());
      samples = std::move(tail);
      s.dropped_samples_ += n - kQueueBoundSamples;
      n = kQueueBoundSamples;
    }
    while (s.queued_samples_ + n > kQueueBoundSamples) s.pop_oldest();
    s.queued_samples_ += n;
    s.high_water_samples_ = std::max(s.high_water_samples_, s.queued_samples_);
    s.queue_.push_back(Chunk{std::move(samples), s.clock_()});
  }
  s.notify_.notify_one();
  return false;
}

Receiver& Receiver::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    close();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

Receiver::~Receiver() { close(); }

void Receiver::close() {
  if (!shared_) return;
  // Declared outside the locked block, so the chunks are freed after the mutex is released and the
  // sender is not held up.
  std::deque<Chunk> freed;
  {
    std::lock_guard lock(shared_->mutex_);
    shared_->receiver_closed_ = true;
    freed.swap(shared_->queue_);
    shared_->queued_samples_ = 0;
  }
  shared_.reset();
}

std::variant<ReceivedChunk, Receiver::TryEnd> Receiver::try_recv() {
  auto& s = *shared_;
  std::lock_guard lock(s.mutex_);
  s.drop_stale();
  // Ended is reported only once the queue is empty, so audio sent before the close is still
  // delivered.
  if (s.queue_.empty()) return s.sender_closed_ ? TryEnd::Ended : TryEnd::Empty;
  Chunk chunk = std::move(s.queue_.front());
  s.queue_.pop_front();
  s.queued_samples_ -= chunk.samples.size();
  ReceivedChunk out;
  out.age_ms = elapsed_ms(chunk.queued_at, s.clock_());
  out.dropped = std::exchange(s.dropped_samples_, 0);
  out.samples = std::move(chunk.samples);
  out.queued_at = chunk.queued_at;
  return out;
}

rt::Task<void> Receiver::ready() {
  // The copy keeps the queue alive while this coroutine is suspended, even if the receiver lets go
  // of it.
  auto shared = shared_;
  for (;;) {
    {
      std::lock_guard lock(shared->mutex_);
      shared->drop_stale();
      if (!shared->queue_.empty() || shared->sender_closed_) co_return;
    }
    // A send between the check and this wait leaves its permit, so nothing is missed. A waiter
    // woken and then cancelled spends the permit but takes no chunk: the next check still sees it.
    co_await shared->notify_.notified();
  }
}

rt::Task<std::optional<ReceivedChunk>> Receiver::recv() {
  for (;;) {
    auto got = try_recv();
    if (auto* chunk = std::get_if<ReceivedChunk>(&got)) co_return std::move(*chunk);
    if (std::get<TryEnd>(got) == TryEnd::Ended) co_return std::nullopt;
    // A chunk can go stale between the wake-up and the next try, so the loop may wait more than
    // once.
    co_await ready();
  }
}

// Before a reconnect, old audio goes until the backlog is within its size limit and the front
// chunk within its age limit.
void Receiver::prepare_connection() {
  auto& s = *shared_;
  std::lock_guard lock(s.mutex_);
  s.drop_stale();
  for (;;) {
    if (s.queued_samples_ > kReconnectBacklogSamples) {
      s.pop_oldest();
    } else if (s.queue_.empty()) {
      break;
    } else if (s.clock_() - s.queue_.front().queued_at > kReconnectMaxAge) {
      s.pop_oldest();
    } else {
      break;
    }
  }
}

// For the chunk taken last: it goes back to the front with its first queue time, which keeps the
// order of age. If the queue is over its bound, this chunk is the first to be dropped.
void Receiver::return_audio(Chunk chunk) {
  auto& s = *shared_;
  std::lock_guard lock(s.mutex_);
  s.queued_samples_ += chunk.samples.size();
  s.queue_.push_front(std::move(chunk));
  s.drop_stale();
  while (s.queued_samples_ > kQueueBoundSamples) s.pop_oldest();
}

// True as soon as the sender closes, even while chunks are still waiting.
bool Receiver::is_closed() {
  std::lock_guard lock(shared_->mutex_);
  return shared_->sender_closed_;
}

std::uint64_t Receiver::take_dropped() {
  std::lock_guard lock(shared_->mutex_);
  return std::exchange(shared_->dropped_samples_, 0);
}

// The discarded samples still count as dropped.
void Receiver::discard_all() {
  auto& s = *shared_;
  std::lock_guard lock(s.mutex_);
  while (!s.queue_.empty()) s.pop_oldest();
  s.high_water_samples_ = 0;
}

std::pair<Sender, Receiver> channel() {
  return channel([] { return std::chrono::steady_clock::now(); });
}

std::pair<Sender, Receiver> channel(Clock clock) {
  auto shared = std::make_shared<Shared>(std::move(clock));
  return {Sender(shared), Receiver(shared)};
}

}  // namespace pipeline::live_audio
