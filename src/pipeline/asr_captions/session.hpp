#pragma once
// What every recognition session loop of the meeting side shares: the audio input (the meeting's
// live-audio queue, or a plain channel), the recognition task of one session and the rules that
// turn its end into an outcome, and the timings the loops run on.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pipeline/live_audio/live_audio.hpp"
#include "pipeline/provider/provider.hpp"
#include "rt/channel.hpp"
#include "rt/task.hpp"

namespace pipeline::asr_captions {

using Samples = std::vector<float>;

struct InputChunk {
  Samples samples;
  std::uint64_t delay_ms = 0;  // time spent queued since capture
};

// Meeting audio, 16 kHz mono: either the meeting's live-audio queue or a channel of chunks.
class Input {
 public:
  // Implicit: both kinds stand for the same thing to every loop.
  Input(live_audio::Receiver live);      // NOLINT(google-explicit-constructor)
  Input(rt::Receiver<Samples> channel);  // NOLINT(google-explicit-constructor)

  // Returns once try_recv would not return Empty; takes nothing, so it is safe to race.
  rt::Task<void> ready();
  enum class TryEnd { Empty, Ended };
  std::variant<InputChunk, TryEnd> try_recv();
  // The next chunk, or nothing once the input is closed.
  rt::Task<std::optional<InputChunk>> recv();

  // Live kind: the queue's closed mark. Channel kind: set once a receive found the channel closed.
  bool is_closed();
  // Drops stale queued audio before a new connection; nothing for the channel kind.
  void prepare_connection();

 private:
  std::variant<live_audio::Receiver, rt::Receiver<Samples>> kind_;
  bool channel_closed_ = false;
};

// Every chunk sent on the session's audio channel, unchanged; ends when that channel closes.
provider::AudioStream chunk_stream(rt::Receiver<Samples> audio);

// How one recognition task ended; no error is a normal end.
struct SessionOutcome {
  std::optional<std::string> error;
};

// Runs one `transcribe` call and records its failure in `outcome`: the provider's error text, or
// "asr task: {}" for anything else that escaped it.
rt::Task<void> recognise(provider::SharedAsr recogniser, rt::Receiver<Samples> audio, std::string language,
                         std::vector<std::string> context, std::optional<provider::PartialSender> partial,
                         std::optional<provider::DefiniteSender> definite, std::shared_ptr<SessionOutcome> outcome);

// The outcome once the task is over. A task that returned while its audio was still being sent
// ended early; an abort at the close deadline is normal.
std::optional<std::string> session_error(const SessionOutcome& outcome, bool aborted, bool audio_open);

// Waits for the recognition task; an abort is an ordinary end here and sets `aborted`.
rt::Task<void> wait_session(rt::JoinHandle<void>* task, bool* aborted);

// Timing of the row session loop; tests shorten the waits and drive the clock.
struct SessionTiming {
  std::function<std::chrono::steady_clock::time_point()> now;  // steady_clock when empty
  std::chrono::milliseconds tick{100};
  std::chrono::milliseconds reconnect_pause{1000};
  // Sessions are replaced before the service's length limit: at rotate_age, or at quiet_rotate_age
  // once nothing is live and the recogniser has been quiet for quiet_rotate_silence.
  std::chrono::seconds rotate_age{240};
  std::chrono::seconds quiet_rotate_age{60};
  std::chrono::milliseconds quiet_rotate_silence{600};
  std::chrono::milliseconds close_wait{8000};
  // How long outstanding translations may still arrive once the loop ends.
  std::chrono::milliseconds finish_wait{5000};
};

}  // namespace pipeline::asr_captions
