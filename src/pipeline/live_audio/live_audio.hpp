#pragma once
// The live audio queue between a feeder and the one network session that streams its audio.
//
// Built for live speech: it never holds more than 2 s of audio and never hands out audio older
// than 2 s. When the network is slower than the speaker, or a session is reconnecting, the oldest
// audio is dropped and counted, so the listener hears current speech with a bounded delay. Before a
// new connection streams, the receiver trims the backlog to 1 s.
//
// One Sender and one Receiver share one state; both live on runtime tasks, never in an audio
// callback. Samples are 16 kHz mono; all bounds are in samples.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "rt/notify.hpp"
#include "rt/task.hpp"

namespace pipeline::live_audio {

using Instant = std::chrono::steady_clock::time_point;
// The monotonic clock the queue reads; tests pass a manual one.
using Clock = std::function<Instant()>;

inline constexpr std::chrono::milliseconds kMaxAge{2000};
inline constexpr std::uint64_t kQueueBoundSamples = 32000;
inline constexpr std::uint64_t kReconnectBacklogSamples = 16000;
inline constexpr std::chrono::milliseconds kReconnectMaxAge{1000};

// Milliseconds of 16 kHz audio, truncating.
constexpr std::uint64_t samples_to_ms(std::uint64_t samples) { return samples * 1000 / 16000; }

// Whole milliseconds from `from` to `to`, 0 when the clock reads earlier than `from`.
std::uint64_t elapsed_ms(Instant from, Instant to);

struct Chunk {
  std::vector<float> samples;
  Instant queued_at;
};

struct ReceivedChunk {
  std::vector<float> samples;
  Instant queued_at;
  std::uint64_t age_ms = 0;
  std::uint64_t dropped = 0;  // samples dropped since the count was last handed out
};

struct QueueSnapshot {
  std::uint64_t queued_ms = 0;
  std::uint64_t oldest_ms = 0;
  std::uint64_t dropped_ms = 0;
  std::uint64_t high_water_ms = 0;
  bool operator==(const QueueSnapshot&) const = default;
};

// The state both sides (and the session's diagnostics) share.
class Shared {
 public:
  explicit Shared(Clock clock);

  QueueSnapshot snapshot();
  // Starts a session attempt: drops stale chunks and sets the high water to what is queued now.
  void begin_attempt();
  Instant now() const { return clock_(); }

 private:
  friend class Sender;
  friend class Receiver;

  // All with `mutex_` held.
  void drop_stale();
  void pop_oldest();

  Clock clock_;
  rt::Notify notify_;
  std::mutex mutex_;
  std::deque<Chunk> queue_;
  std::uint64_t queued_samples_ = 0;
  std::uint64_t dropped_samples_ = 0;
  std::uint64_t high_water_samples_ = 0;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

class Sender {
 public:
  explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept;
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  // Closes the queue for sending; what is queued is still delivered.
  ~Sender();

  // Queues one chunk, dropping stale and excess audio. True only when the receiver is gone and
  // the chunk was discarded: the caller then drops this sender. Never waits.
  bool send(std::vector<float> samples);

 private:
  void close();
  std::shared_ptr<Shared> shared_;
};

class Receiver {
 public:
  explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  // Empties the queue; later sends report the receiver gone.
  ~Receiver();

  // The oldest fresh chunk; absent once the sender has closed and everything was delivered or
  // dropped. Cancelling a waiting recv loses nothing, but a recv raced against other waits can
  // finish with a chunk after another branch has won: race ready() instead, then try_recv().
  rt::Task<std::optional<ReceivedChunk>> recv();
  // Returns when a chunk is queued or the sender has closed; takes nothing.
  rt::Task<void> ready();
  // The oldest fresh chunk, without waiting: a chunk, `Empty` with nothing queued yet, or `Ended`
  // once the sender has closed and everything was delivered or dropped.
  enum class TryEnd { Empty, Ended };
  std::variant<ReceivedChunk, TryEnd> try_recv();
  // Trims the backlog before a new connection streams: at most 1 s queued, nothing older than 1 s.
  void prepare_connection();
  // Puts a taken chunk back at the front, keeping its queue time.
  void return_audio(Chunk chunk);
  bool is_closed();
  std::uint64_t take_dropped();
  void discard_all();
  QueueSnapshot snapshot() { return shared_->snapshot(); }
  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  void close();
  std::shared_ptr<Shared> shared_;
};

std::pair<Sender, Receiver> channel();
std::pair<Sender, Receiver> channel(Clock clock);

}  // namespace pipeline::live_audio
