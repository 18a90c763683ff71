/*
 * Translates live speech through OpenAI's realtime translation service by plugging its JSON
 * messages into the shared connection skeleton. run_openai_realtime keeps one task going across
 * reconnects and calls run_session_once for each connection, which builds a fresh context and
 * protocol object for run_connection. Input audio is upsampled from 16 to 24 kHz, packed as Base64
 * PCM and sent; replies arrive in on_message, which routes speech to SpeechOut and transcripts to
 * the caption rows. The upsampler is created after the connection opens and is used up when the
 * input ends.
 */
#include "pipeline/s2s/openai_realtime.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <utility>

#include "diagnostics/log.hpp"
#include "error/ov_error.hpp"
#include "text/json_strict.hpp"

#ifndef OV_OPENAI_REALTIME_BASE
#define OV_OPENAI_REALTIME_BASE "wss://api.openai.com"
#endif

namespace pipeline::s2s {

namespace {

using nlohmann::json;

// What the header library accepts in a value: visible bytes, blanks and tabs, no DEL, no control.
bool valid_header_value(std::string_view value) {
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and be
  // refused as control characters.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// The result points into `object`, so it is good only while that JSON value lives. A non-object, a
// missing key or a non-string value gives null, which lets callers pass over odd messages without
// exceptions.
const std::string* text_field(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Serves a single connection, because the upsampler carries state from chunk to chunk. It keeps
// references to the context and the key, so both must outlive it.
class OpenAiProtocol final : public RealtimeProtocol {
 public:
  OpenAiProtocol(ConnectionContext& ctx, const std::string& key) : ctx_(ctx), key_(key) {}

  std::string_view label() const override { return "openai"; }
  std::string_view name() const override { return "realtime"; }

  WsRequest request() override {
    std::string auth = "Bearer " + key_;
    // Checked before anything is sent. open() turns the exception into the connection's error
    // text, which the session loop treats like a lost connection and retries.
    if (!valid_header_value(auth)) throw OvError::other("bad auth header: failed to parse header value");
    return WsRequest{openai_realtime_base() + "/v1/realtime/translations?model=gpt-realtime-translate",
                     {{"Authorization", std::move(auth)}}};
  }

  std::string setup_message() override {
    json m;
    m["type"] = "session.update";
    m["session"]["audio"]["input"]["transcription"]["model"] = "gpt-realtime-whisper";
    m["session"]["audio"]["output"]["language"] = ctx_.target_language;
    return m.dump();
  }
  std::string_view setup_error() const override { return "session.update"; }

  // Must run before the first audio_message, which uses `up_` without checking it.
  void create_resamplers() override { up_.emplace(resample::StreamResampler::with_block(16000, 24000, 1024)); }

  std::optional<Audio> audio_message(std::span<const float> samples, std::uint64_t) override {
    std::vector<float> up;
    try {
      up = up_->process(samples);
    } catch (const std::exception& e) {
      // run_connection catches only OvError around this call; another exception type would escape
      // the connection instead of becoming its error text.
      throw OvError::other(fmt::format("upsample: {}", e.what()));
    }
    return append(up);
  }

  std::vector<std::string> end_messages(Instant) override {
    std::vector<std::string> out;
    // The upsampler still holds up to one block of the segment's last words.
    if (up_) {
      auto last = std::move(*up_).finish();
      // finish() uses the resampler up, so it is dropped here and a repeated call would yield just
      // the close message. That message goes last, after the remaining audio.
      up_.reset();
      if (auto audio = append(last)) out.push_back(std::move(audio->message));
    }
    out.push_back(json{{"type", "session.close"}}.dump());
    return out;
  }

  MessageOutcome on_message(const WsMessage& message, bool input_ended, SpeechOut& speech) override {
    if (message.kind != WsMessage::Kind::Text) return MessageOutcome::go_on();
    json m;
    try {
      m = text::json_strict::parse(message.data);
    } catch (const std::exception& e) {
      warn_json_decode(message.data, e);
      return MessageOutcome::go_on();
    }
    const std::string* type = text_field(m, "type");
    // A view into `m`, so `m` must stay unchanged while it is compared. A message without a type
    // matches no branch and is passed over.
    const std::string_view kind = type ? std::string_view(*type) : std::string_view();
    if (kind == "session.output_audio.delta") {
      const std::string* audio = text_field(m, "delta");
      if (!audio) audio = text_field(m, "audio");
      // The result is ignored on purpose of continuity: a chunk that is not Base64 is logged and
      // skipped while the session goes on.
      if (audio) speech.play_base64(*audio);
    } else if (kind == "session.input_transcript.delta" || kind == "session.input_audio_transcript.delta") {
      if (auto* delta = text_field(m, "delta")) ctx_.rows.on_input_delta(*delta);
    } else if (kind == "session.output_transcript.delta") {
      if (auto* delta = text_field(m, "delta")) ctx_.rows.on_output_delta(*delta);
    } else if (kind == "session.closed") {
      return MessageOutcome::success();
    } else if (kind == "error") {
      diagnostics::warn("s2s", "{} server error: {}", orchestrator::debug_name(ctx_.direction), m.dump());
      // Once the input has ended, an error counts as success, so the loop neither reconnects nor
      // reports an input gap for audio already sent.
      return input_ended ? MessageOutcome::success() : MessageOutcome::fail("server error event");
    }
    return MessageOutcome::go_on();
  }

 private:
  std::optional<Audio> append(std::span<const float> samples_24k) const {
    if (samples_24k.empty()) return std::nullopt;
    json m{{"type", "session.input_audio_buffer.append"}, {"audio", pcm16_base64(samples_24k)}};
    // The length is reported at the input rate: 1536 samples at 24 kHz count as 1536 * 16000 /
    // 24000 = 1024. Multiplying first keeps the integer division from giving 0.
    return Audio{m.dump(), samples_24k.size() * 16000 / 24000};
  }

  ConnectionContext& ctx_;
  const std::string& key_;
  std::optional<resample::StreamResampler> up_;
};

}  // namespace

std::string openai_realtime_base() {
  // Read anew for each request, so a reconnect sees a changed value; an empty variable counts as
  // unset.
  const char* env = std::getenv("OV_OPENAI_REALTIME_BASE");
  return env && *env ? env : OV_OPENAI_REALTIME_BASE;
}

rt::Task<ConnectionResult> run_session_once(const std::string& key, const std::string& target_language,
                                            live_audio::Receiver& input, orchestrator::ClipTx& clip, CaptionRows& rows,
                                            const RunningFlag& running, std::uint32_t output_rate,
                                            orchestrator::Direction direction, const RealtimeTiming& timing) {
  ConnectionContext ctx{target_language, input, &clip, rows, running, output_rate, direction, timing};
  // Context and protocol live in this coroutine's frame, which lasts until run_connection has
  // finished with them.
  OpenAiProtocol protocol(ctx, key);
  co_return co_await run_connection(ctx, protocol);
}

rt::Task<void> run_openai_realtime(platform::webview::AppHandle app, std::string key, std::string target_language,
                                   std::string segment_id, std::optional<std::string> source_audio_path,
                                   live_audio::Receiver input, orchestrator::ClipTx clip, RunningFlag running,
                                   std::uint64_t generation, std::uint32_t output_rate,
                                   orchestrator::Direction direction, RealtimeTiming timing) {
  // The language is copied rather than moved, since each later connection reads it again.
  CaptionRows rows(generation, std::move(app), direction, std::move(segment_id), std::move(source_audio_path),
                   target_language, timing.now);
  // No terminal-error test is given, so every error text is open to a retry.
  const SessionLoop loop{"realtime session", {}};
  co_await run_session_loop(
      loop, rows, input, running, direction, timing, [&](CaptionRows& r) -> rt::Task<ConnectionResult> {
        return run_session_once(key, target_language, input, clip, r, running, output_rate, direction, timing);
      });
}

}  // namespace pipeline::s2s
