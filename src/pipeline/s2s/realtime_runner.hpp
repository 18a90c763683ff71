#pragma once
// What every realtime speech-to-speech engine shares: the task that keeps one live audio queue
// translated across dropped connections, and the skeleton of one connection.
//
// A task streams its queue's 16 kHz audio to a service over a WebSocket, turns the service's
// transcripts into caption rows and its translated speech into the one clip the bridge reserved
// for it, and reconnects after failures until the queue is closed and drained or the bridge stops.
// The engines differ only in a connection function for the loop and, for the skeleton, in a
// `RealtimeProtocol` that builds the request, the client messages and reads the server's.
//
// Contract:
// - The task is the only reader of its queue and the only user of its rows and connection; the
//   bridge shares only the running flag with it. Every wait notices a cleared flag within one
//   tick (connection loop) or 50 ms (guarded steps).
// - A connection ends with success (the task ends) or an error text (the loop decides whether to
//   reconnect and how long to wait). Deadlines read `RealtimeTiming::now`, so tests drive them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pipeline/live_audio/diagnostics.hpp"
#include "pipeline/live_audio/live_audio.hpp"
#include "pipeline/orchestrator/modes.hpp"
#include "pipeline/orchestrator/playback_queue.hpp"
#include "pipeline/resample/resample.hpp"
#include "pipeline/s2s/caption_rows.hpp"
#include "pipeline/ws/connect_ws.hpp"
#include "platform/webview/app.hpp"
#include "rt/channel.hpp"
#include "rt/task.hpp"

namespace pipeline::s2s {

using Instant = std::chrono::steady_clock::time_point;
using RunningFlag = std::shared_ptr<std::atomic<bool>>;

// Limits and ticks of a realtime session; tests shorten them and drive the clock.
struct RealtimeTiming {
  std::function<Instant()> now;  // steady_clock when empty
  std::chrono::milliseconds tick{100};
  std::chrono::milliseconds report_every{5000};
  std::chrono::milliseconds tail{8000};
  std::chrono::milliseconds connect_limit{10000};
  std::chrono::milliseconds send_limit{2000};
  // The real length of one second of back-off: the waits are whole seconds in the log.
  std::chrono::milliseconds backoff_second{1000};
  // Stale errors further apart than this start the back-off again.
  std::chrono::milliseconds stale_reset{30000};
  // A connection that ended its input is cut this long after (for services that may never close).
  std::chrono::milliseconds end_cut{4000};

  Instant read_now() const { return now ? now() : std::chrono::steady_clock::now(); }
};

inline constexpr std::string_view kStaleInput = "stale input skipped";

// The wait after a stale-input error and the new stale count: 0 s when there was no stale error
// in the last 30 s (count 1), else the count in seconds below 3 and 4 s from then on.
struct StaleBackoff {
  std::uint32_t wait_seconds = 0;
  std::uint8_t count = 0;
  bool operator==(const StaleBackoff&) const = default;
};
StaleBackoff next_stale_backoff(Instant now, std::optional<Instant> last_stale, std::uint8_t count,
                                std::chrono::milliseconds reset = std::chrono::seconds(30));

// Signed 16-bit little-endian PCM of the samples (limited to -1..1, × 32767, truncated), Base64.
std::string pcm16_base64(std::span<const float> samples);
// Samples of signed 16-bit little-endian PCM (÷ 32768); a trailing odd byte is ignored.
std::vector<float> pcm16_samples(std::span<const std::uint8_t> bytes);

// A connection's result: no value is success.
using ConnectionResult = std::optional<std::string>;
using ConnectionFn = std::function<rt::Task<ConnectionResult>(CaptionRows&)>;

struct SessionLoop {
  // "realtime session" or "gemini session": the words of the loop's lines.
  std::string_view kind = "realtime session";
  // An error that must not be retried ends the task like a success. It is asked about every
  // failed connection, even once the running flag is clear, so it can act on the error itself.
  std::function<bool(std::string_view)> is_terminal;
};

// The task loop over connections. `rows` and `input` belong to the task; on return the last row
// with text is closed and the "finished" line written; the caller releases input and clip.
rt::Task<void> run_session_loop(const SessionLoop& loop, CaptionRows& rows, live_audio::Receiver& input,
                                const RunningFlag& running, orchestrator::Direction direction,
                                const RealtimeTiming& timing, ConnectionFn connection);

// What one connection hands its protocol and uses itself.
struct ConnectionContext {
  std::string target_language;
  live_audio::Receiver& input;
  // None: the session only captions, so nothing is resampled or played.
  orchestrator::ClipTx* clip;
  CaptionRows& rows;
  RunningFlag running;
  std::uint32_t output_rate = 48000;
  orchestrator::Direction direction = orchestrator::Direction::Outgoing;
  const RealtimeTiming& timing;
};

// Turns received 24 kHz speech into row audio and clip samples, quiet stretches shortened. Without
// a clip (a caption session) it has no downsampler and plays nothing.
class SpeechOut {
 public:
  SpeechOut(ConnectionContext& ctx, live_audio::Diagnostics& diag, std::optional<resample::StreamResampler> downsampler)
      : ctx_(ctx), diag_(diag), down_(std::move(downsampler)) {}
  // Base64 of 24 kHz PCM16; false (after a Warn line) when it is not Base64.
  bool play_base64(std::string_view b64, std::source_location where = std::source_location::current());
  // Plays the samples and keeps what is played as the current row's audio.
  void play(std::vector<float> samples);
  // Plays the samples without touching the rows; what the collapser left of them (nothing when
  // the whole chunk was quiet).
  std::vector<float> play_only(std::span<const float> samples);
  // Plays what the downsampler still holds.
  void finish();

 private:
  void send(std::vector<float> out);
  ConnectionContext& ctx_;
  live_audio::Diagnostics& diag_;
  std::optional<resample::StreamResampler> down_;
  SilenceCollapser collapser_;
};

// What a protocol decides about one server message: go on, end with success, or end with an error.
struct MessageOutcome {
  enum class Kind { Continue, Success, Error };
  Kind kind = Kind::Continue;
  std::string error;
  static MessageOutcome go_on() { return {}; }
  static MessageOutcome success() { return {Kind::Success, {}}; }
  static MessageOutcome fail(std::string e) { return {Kind::Error, std::move(e)}; }
};

class RealtimeProtocol {
 public:
  virtual ~RealtimeProtocol() = default;
  // The diagnostics label ("openai") and the word that names the session in lines ("realtime").
  virtual std::string_view label() const = 0;
  virtual std::string_view name() const = 0;

  // The open connection, ready for audio, or the error text the connection ends with. The default
  // connects to request() and sends setup_message(); a service with a hand-shake of its own
  // replaces it (and then needs neither).
  using Opened = std::variant<std::shared_ptr<WsConnection>, std::string>;
  virtual rt::Task<Opened> open(ConnectionContext& ctx, live_audio::Diagnostics& diag);
  // Throws OvError with the connection's error text when no request can be made.
  virtual WsRequest request() { throw std::logic_error("this protocol opens its connections itself"); }
  virtual std::string setup_message() { return {}; }
  // The error text prefix of a failed setup send ("{prefix}: {error}").
  virtual std::string_view setup_error() const { return "setup"; }
  // Whether the client's messages go out as binary frames rather than text.
  virtual bool binary() const { return false; }

  // Creates the protocol's own resamplers (beyond the speech downsampler); throws on failure.
  virtual void create_resamplers() {}
  // The message carrying one chunk (taken from the queue `age_ms` ago) and its length in 16 kHz
  // samples; none sends nothing yet. Throws OvError with the connection's error text.
  struct Audio {
    std::string message;
    std::uint64_t samples_16k = 0;
  };
  virtual std::optional<Audio> audio_message(std::span<const float> samples, std::uint64_t age_ms) = 0;
  // The messages that end the input, sent in order (a last audio message may come first).
  virtual std::vector<std::string> end_messages(Instant now) = 0;
  // Checked at the top of every pass of the loop: true ends the connection with success.
  virtual bool done(Instant /*now*/) { return false; }
  // A text or binary message.
  virtual MessageOutcome on_message(const WsMessage& message, bool input_ended, SpeechOut& speech) = 0;
  // The peer's close frame; none leaves it to the skeleton, which logs it and waits for the end.
  virtual std::optional<MessageOutcome> on_close(const std::optional<WsCloseFrame>& /*frame*/) { return std::nullopt; }
  // The connection reached its loop and is leaving it.
  virtual void on_loop_end() {}
};

// One connection through the shared skeleton.
rt::Task<ConnectionResult> run_connection(ConnectionContext& ctx, RealtimeProtocol& protocol);

// What a connection's reader hands on: a message, the end of the stream, or a receive error.
struct ReadItem {
  std::optional<WsMessage> message;
  std::optional<std::string> error;  // neither: the stream has ended
};

// A Beast read cannot be cancelled and resumed, so one reader per connection owns the receiving
// side and its user waits on the channel (racing its other sources or a time limit) instead of a
// read. After the peer's close frame the end of the stream follows, even if the transport lingers.
rt::Task<void> read_loop(std::shared_ptr<WsConnection> conn, rt::Sender<ReadItem> out);

// "category={} line={} column={} bytes={}": where the parser gave up on a text that is not JSON.
std::string json_decode_detail(std::string_view text, const std::exception& error);

// The start of a "JSON response decode failed at" line for text that is not JSON.
void warn_json_decode(std::string_view text, const std::exception& error,
                      std::source_location where = std::source_location::current());

}  // namespace pipeline::s2s
