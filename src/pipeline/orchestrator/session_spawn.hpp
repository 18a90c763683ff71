#pragma once
// The two links between the outgoing and incoming feeders and the engines: the realtime session of
// the configured engine for one stream of 16 kHz chunks, and the audio stream a staged segment's
// processor reads, which notes the moment its last audio was consumed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/orchestrator/services.hpp"
#include "rt/channel.hpp"
#include "settings/settings.hpp"

namespace pipeline::orchestrator {

// A monotonic instant set at most once; the first writer wins and readers may look concurrently.
class OnceInstant {
 public:
  using Clock = std::chrono::steady_clock;

  // False when the instant was already set (it keeps the earlier value).
  bool set(Clock::time_point at) noexcept {
    auto expected = kUnset;
    return ticks_.compare_exchange_strong(expected, at.time_since_epoch().count(), std::memory_order_acq_rel);
  }
  std::optional<Clock::time_point> get() const noexcept {
    const auto ticks = ticks_.load(std::memory_order_acquire);
    if (ticks == kUnset) return std::nullopt;
    return Clock::time_point(Clock::duration(ticks));
  }

 private:
  static constexpr Clock::rep kUnset = std::numeric_limits<Clock::rep>::min();
  std::atomic<Clock::rep> ticks_{kUnset};
};

// Shared between a staged segment's chunk stream and its processor.
using EndOfInput = std::shared_ptr<OnceInstant>;

// Starts, detached, the session task of `engine` for `input`, with the keys it needs copied from
// `settings` (empty ones too: the session reports its own connection failures). A staged engine
// has no session: every argument is dropped, so the clip completes empty and the feeder's next send
// finds the receiver gone. So does an engine this build has no session for, with a Warn line.
void spawn_s2s_session(const BridgeServices& services, std::uint64_t generation, settings::EngineMode engine,
                       const settings::Settings& settings, Direction direction, std::string source_language,
                       std::string target_language, std::string id, std::optional<std::string> source_path,
                       live_audio::Receiver input, ClipTx clip, std::uint32_t output_rate,
                       platform::webview::AppHandle app, SharedFlag running);

// The segment's chunks in sending order, unbuffered. When a read first finds the channel closed and
// drained, `end_of_input` is set to that moment (unless already set) and the stream ends.
provider::AudioStream build_chunk_stream(rt::Receiver<std::vector<float>> chunks, EndOfInput end_of_input);

}  // namespace pipeline::orchestrator
