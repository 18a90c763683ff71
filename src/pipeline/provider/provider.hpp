#pragma once
// The three exchangeable services of the staged engine: streaming recognition, translation by a
// chat model and streaming synthesis. The pipeline, the bridge's typed text and quick phrases and
// the caption sessions hold only these interfaces; the builders decide which client stands behind.
//
// A provider is shared (std::shared_ptr) by every task that uses it and must accept overlapping
// calls from several tasks at once: the translation and synthesis of consecutive sentences run in
// parallel while the same segment is still being recognised. Each operation is a task on the
// runtime that may be awaited from any worker thread; failures are thrown as OvError, whose text
// the caller shows or logs. Parameters are taken by value because the tasks outlive the call.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error/ov_error.hpp"
#include "rt/channel.hpp"
#include "rt/task.hpp"

namespace pipeline::provider {

// One finished utterance reported during transcribe; times are from the start of the audio stream.
struct DefiniteSegment {
  std::string text;  // receivers trim it again before use
  std::optional<std::uint32_t> start_ms;
  std::optional<std::uint32_t> end_ms;
  bool operator==(const DefiniteSegment&) const = default;
};

// One piece of synthesised speech: mono samples, nominally -1..1, at their own rate.
struct TtsChunk {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
};

// 16 kHz mono chunks of one stretch of speech; the stream ends when every sender is gone.
//
// A recogniser only calls recv(). Whoever builds the stream may ask to hear of its end: `on_end`
// runs once, on the consuming task, when a recv first finds the channel closed and drained, which
// is the moment the consumer had taken the last audio (not the moment the sender let go).
class AudioStream {
 public:
  using Chunks = rt::Receiver<std::vector<float>>;

  AudioStream() = default;
  // Implicit: a bare channel is a stream nobody needs to hear the end of.
  AudioStream(Chunks chunks) : chunks_(std::move(chunks)) {}  // NOLINT(google-explicit-constructor)
  AudioStream(Chunks chunks, std::function<void()> on_end) : chunks_(std::move(chunks)), on_end_(std::move(on_end)) {}
  AudioStream(AudioStream&&) noexcept = default;
  AudioStream& operator=(AudioStream&&) noexcept = default;

  // The next chunk in sending order, or nullopt once the stream has ended.
  rt::Task<std::optional<std::vector<float>>> recv() {
    auto chunk = co_await chunks_.recv();
    if (!chunk) {
      // Neither the channel nor the hook's captures outlive the end.
      chunks_ = Chunks();
      if (auto on_end = std::exchange(on_end_, nullptr)) on_end();
    }
    co_return chunk;
  }

 private:
  Chunks chunks_;
  std::function<void()> on_end_;
};
// Senders the recogniser reports on while it runs. A receiver that has gone away is no error: the
// item is dropped. The recogniser releases both when transcribe returns, which is how receivers
// learn that recognition is over.
using PartialSender = rt::Sender<std::string>;
using DefiniteSender = rt::Sender<DefiniteSegment>;

struct Transcript {
  std::string text;
  std::optional<std::string> language;
};

class AsrProvider {
 public:
  virtual ~AsrProvider() = default;
  // `language`: the speaker's language code. `context`: earlier sentences of the conversation in
  // the order the caller gives them (possibly empty). `partial` receives the whole transcript so
  // far of the stream each time it changes (a client that cannot report partials never sends);
  // `definite` receives each finished utterance once, in order.
  virtual rt::Task<Transcript> transcribe(AudioStream audio, std::optional<std::string> language,
                                          std::vector<std::string> context, std::optional<PartialSender> partial,
                                          std::optional<DefiniteSender> definite) = 0;
};

// (source text, translation), oldest first.
using HistoryPair = std::pair<std::string, std::string>;

class LlmProvider {
 public:
  virtual ~LlmProvider() = default;
  // The translation, already passed through sanitize_llm_output.
  virtual rt::Task<std::string> translate(std::string text, std::string target_language,
                                          std::optional<std::string> source_hint, std::optional<std::string> background,
                                          std::vector<HistoryPair> history) = 0;
  // A free completion, already passed through sanitize_llm_output.
  virtual rt::Task<std::string> complete(std::string system, std::string user) = 0;
};

// One item of a synthesis stream: speech, or a failure the client met while streaming.
using TtsItem = std::variant<TtsChunk, OvError>;
// Ends when the speech is complete. Dropping it tells the client to stop.
using TtsStream = rt::Receiver<TtsItem>;

class TtsProvider {
 public:
  virtual ~TtsProvider() = default;
  // `speed`: 1.0 is the normal rate. Throws when the request cannot start; failures after that
  // arrive either way, at the client's choice, and callers treat both alike.
  virtual rt::Task<TtsStream> synthesize(std::string text, std::string voice, float speed) = 0;
};

using SharedAsr = std::shared_ptr<AsrProvider>;
using SharedLlm = std::shared_ptr<LlmProvider>;
using SharedTts = std::shared_ptr<TtsProvider>;

// A chat reply without the reasoning some models wrap in think tags: a leading
// "<think…>…</think…>" block goes with its content, any other think tag loses only the tag, a tag
// that never reaches its ">" cuts the reply there; the result is trimmed of Unicode white space.
std::string sanitize_llm_output(std::string_view reply);

}  // namespace pipeline::provider
