#pragma once
// Per-attempt diagnostics of a streaming session: names the attempt in every line, times each
// network step, counts what flowed each way, watches the live audio queue, and writes a summary
// when the attempt ends. Lines go to target "realtime" at Info.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/log.hpp"
#include "pipeline/live_audio/guarded.hpp"
#include "pipeline/live_audio/live_audio.hpp"

namespace pipeline::live_audio {

class Diagnostics {
 public:
  // `direction` is the direction's debug name ("Outgoing" or "Incoming"); `label` the session kind
  // ("openai", "gemini", "doubao", "soniox"). Prepares the queue for the attempt; logs nothing.
  Diagnostics(std::string_view direction, std::string_view label, std::shared_ptr<Shared> shared);
  // Logs the "ended" line.
  ~Diagnostics();
  Diagnostics(const Diagnostics&) = delete;
  Diagnostics& operator=(const Diagnostics&) = delete;

  // Runs one network step through `guarded`, times it and logs it when it failed, was slow
  // (250 ms or more) or was a "connect". "send" steps are counted.
  template <class T>
  rt::Task<T> io(std::string phase, const std::atomic<bool>& running, std::chrono::milliseconds timeout,
                 rt::Task<T> step);

  // The periodic line.
  void report();
  // Notes the first translated audio of the attempt (once).
  void received_audio();

  // The session's updates.
  void note_chunk(const ReceivedChunk& chunk);
  void note_message();
  void note_sent(std::uint64_t samples_16k) { sent_samples += samples_16k; }

  std::string report_line();
  std::string ended_line();

  std::string context;
  std::shared_ptr<Shared> shared;
  Instant started_at;
  Instant last_receive_at;
  std::optional<std::uint64_t> first_receive_ms;
  std::optional<std::uint64_t> first_audio_ms;
  std::uint64_t max_send_ms = 0;
  std::uint64_t input_samples = 0;
  std::uint64_t send_count = 0;
  std::uint64_t recv_frames = 0;
  std::uint64_t sent_samples = 0;
  std::uint64_t max_input_age_ms = 0;
  std::uint64_t dropped_input_samples = 0;

 private:
  void finish_step(std::string_view phase, Instant start, bool ok);
};

template <class T>
rt::Task<T> Diagnostics::io(std::string phase, const std::atomic<bool>& running, std::chrono::milliseconds timeout,
                            rt::Task<T> step) {
  const Instant start = shared->now();
  std::exception_ptr error;
  std::optional<detail::Slot<T>> value;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await guarded(running, timeout, std::move(step));
      value.emplace();
    } else {
      value.emplace(co_await guarded(running, timeout, std::move(step)));
    }
  } catch (...) {
    error = std::current_exception();
  }
  finish_step(phase, start, !error);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

}  // namespace pipeline::live_audio
