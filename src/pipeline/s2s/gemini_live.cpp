/*
 * Streams 16 kHz speech to the Gemini Live service as JSON messages and turns the replies into
 * caption deltas and played speech. A protocol object supplies the messages and handles the
 * replies, while the shared runner owns the socket and decides when to call it. Its counters last
 * for one connection and are logged as a summary when the runner's loop ends. The outer task keeps
 * the rows, input and clip across connections and creates a new context and protocol for each one.
 */
#include "pipeline/s2s/gemini_live.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "diagnostics/log.hpp"
#include "diagnostics/redact.hpp"
#include "text/json_strict.hpp"
#include "text/utf8.hpp"

#ifndef OV_GEMINI_LIVE_BASE
// A build may define another origin; the environment variable of the same name still wins over it
// at run time.
#define OV_GEMINI_LIVE_BASE "wss://generativelanguage.googleapis.com"
#endif

namespace pipeline::s2s {

namespace {

using nlohmann::json;

// Null for a missing key and also for a value that is not an object, so lookups can be chained
// through a message of unexpected shape. The pointer refers into the given document and is valid
// only as long as that is.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* text_at(const json& object, const char* outer, const char* inner) {
  const json* o = member(object, outer);
  const json* v = o ? member(*o, inner) : nullptr;
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// Works byte by byte: "a&b" becomes "a%26b", and a two-byte UTF-8 character such as C3 A9 becomes
// "%C3%A9". The loop variable is unsigned because a negative char would be formatted with a minus
// sign instead of two hex digits.
std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Borrows the context and the key by reference, so both must outlive it. One object serves one
// connection: the counters and the end time are never reset.
class GeminiProtocol final : public RealtimeProtocol {
 public:
  GeminiProtocol(ConnectionContext& ctx, const std::string& key) : ctx_(ctx), key_(key) {
    stats_.direction = ctx.direction;
  }

  std::string_view label() const override { return "gemini"; }
  std::string_view name() const override { return "gemini"; }

  WsRequest request() override { return WsRequest{gemini_live_url(gemini_live_base(), key_), {}}; }

  std::string setup_message() override {
    json m;
    auto& setup = m["setup"];
    setup["generationConfig"]["responseModalities"] = json::array({"AUDIO"});
    setup["generationConfig"]["translationConfig"]["echoTargetLanguage"] = true;
    setup["generationConfig"]["translationConfig"]["targetLanguageCode"] = ctx_.target_language;
    setup["inputAudioTranscription"] = json::object();
    setup["model"] = "models/gemini-3.5-live-translate-preview";
    setup["outputAudioTranscription"] = json::object();
    return m.dump();
  }
  std::string_view setup_error() const override { return "setup"; }

  std::optional<Audio> audio_message(std::span<const float> samples, std::uint64_t) override {
    stats_.input_samples += samples.size();
    // The squares are summed in double, so the level of a long session does not lose small samples
    // to rounding as a float sum would.
    for (float x : samples) stats_.input_energy += static_cast<double>(x) * static_cast<double>(x);
    json m;
    m["realtimeInput"]["audio"]["data"] = pcm16_base64(samples);
    // The rate stated here has to agree with the samples the runner delivers and with the 16000
    // that the summary divides by.
    m["realtimeInput"]["audio"]["mimeType"] = "audio/pcm;rate=16000";
    return Audio{m.dump(), samples.size()};
  }

  std::vector<std::string> end_messages(Instant now) override {
    // Starts the clock that done() reads; until this is set, done() stays false however long the
    // connection lasts.
    end_at_ = now;
    json m;
    m["realtimeInput"]["audioStreamEnd"] = true;
    return {m.dump()};
  }

  // The service does not always close after the end of the stream; a few seconds after it the
  // translation of the last words has arrived or will not.
  bool done(Instant now) override { return end_at_ && now - *end_at_ >= ctx_.timing.end_cut; }

  MessageOutcome on_message(const WsMessage& message, bool, SpeechOut& speech) override {
    // Text and binary frames take the same path. Binary data goes through a lossy conversion, so
    // ill-formed UTF-8 is replaced before the JSON parser sees it.
    const std::string text =
        message.kind == WsMessage::Kind::Binary ? text::utf8::to_lossy(message.data) : message.data;
    json m;
    try {
      m = text::json_strict::parse(text);
    } catch (const std::exception& e) {
      // A frame that does not parse is logged and skipped without ending the connection, and it is
      // not counted among the received frames.
      warn_json_decode(text, e);
      return MessageOutcome::go_on();
    }
    ++stats_.frames;
    if (member(m, "setupComplete")) return MessageOutcome::go_on();
    const json* content = member(m, "serverContent");
    if (!content) {
      stats_.note_other(m);
      return MessageOutcome::go_on();
    }
    // The checks are independent, not alternatives, because one message may carry both transcripts
    // and audio together.
    if (auto* piece = text_at(*content, "inputTranscription", "text")) {
      ++stats_.input_transcripts;
      ctx_.rows.on_input_delta(*piece);
    }
    if (auto* piece = text_at(*content, "outputTranscription", "text")) {
      ++stats_.output_transcripts;
      ctx_.rows.on_output_delta(*piece);
    }
    const json* turn = member(*content, "modelTurn");
    const json* parts = turn ? member(*turn, "parts") : nullptr;
    if (parts && parts->is_array()) {
      for (const auto& part : *parts) {
        const std::string* data = text_at(part, "inlineData", "data");
        // Parts without inline data are passed over, and a chunk counts only when the speech
        // output reports that it took it.
        if (data && speech.play_base64(*data)) ++stats_.audio_chunks;
      }
    }
    return MessageOutcome::go_on();
  }

  void on_loop_end() override { diagnostics::info("s2s", "{}", stats_.summary_line()); }

 private:
  ConnectionContext& ctx_;
  const std::string& key_;
  GeminiSessionStats stats_;
  std::optional<Instant> end_at_;
};

}  // namespace

std::string gemini_live_base() {
  const char* env = std::getenv("OV_GEMINI_LIVE_BASE");
  // A variable that is set but empty counts as unset, so it cannot produce an address without an
  // origin.
  return env && *env ? env : OV_GEMINI_LIVE_BASE;
}

std::string gemini_live_url(std::string_view base, std::string_view key) {
  const std::string encoded = percent_encode(key);
  // Both forms are registered before the address is built, so no address containing the key exists
  // while the redaction does not know it.
  diagnostics::register_secret(std::string(key));
  diagnostics::register_secret(encoded);
  return fmt::format("{}/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent?key={}", base,
                     encoded);
}

void GeminiSessionStats::note_other(const json& message) {
  // Resumption updates are counted too; only their log line is suppressed.
  ++other;
  if (member(message, "sessionResumptionUpdate")) return;
  // With the replace handler, invalid UTF-8 inside a string becomes a replacement character; the
  // default handler would throw out of the message handling.
  std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
  // Cut at a character, not a byte: the line must stay valid UTF-8.
  std::size_t chars = 0, at = 0;
  // Counts characters while moving by their byte length: 500 two-byte characters are cut at byte
  // 800, and a shorter text ends the loop at its own size and is kept whole.
  while (at < text.size() && chars < 400) {
    at += text::utf8::decode_at(text, at).length;
    ++chars;
  }
  text.resize(at);
  diagnostics::warn("s2s", "{} gemini frame: {}", orchestrator::debug_name(direction), text);
}

// For 32000 samples at a constant 0.1 the energy is 320, the RMS 0.1 and the line reads 2.0s at
// -20.0 dBFS. The divisor is at least 1, so a connection that sent nothing does not divide by
// zero, and the RMS floor of 0.00001 limits silence to -100 dBFS instead of minus infinity.
std::string GeminiSessionStats::summary_line() const {
  const double seconds = static_cast<double>(input_samples) / 16000.0;
  const double rms = std::sqrt(input_energy / static_cast<double>(std::max<std::uint64_t>(input_samples, 1)));
  const double level = 20.0 * std::log10(std::max(rms, 0.00001));
  return fmt::format(
      "{} gemini session summary: sent {:.1f}s audio ({:.1f} dBFS), received {} frames: {} input / {} output "
      "transcript deltas, {} audio chunks, {} other",
      orchestrator::debug_name(direction), seconds, level, frames, input_transcripts, output_transcripts, audio_chunks,
      other);
}

rt::Task<ConnectionResult> run_gemini_once(const std::string& key, const std::string& target_language,
                                           live_audio::Receiver& input, orchestrator::ClipTx& clip, CaptionRows& rows,
                                           const RunningFlag& running, std::uint32_t output_rate,
                                           orchestrator::Direction direction, const RealtimeTiming& timing) {
  ConnectionContext ctx{target_language, input, &clip, rows, running, output_rate, direction, timing};
  GeminiProtocol protocol(ctx, key);
  // Awaited here instead of handing the task back: the context and protocol are locals of this
  // frame and must live until the connection is over.
  co_return co_await run_connection(ctx, protocol);
}

rt::Task<void> run_gemini_realtime(platform::webview::AppHandle app, std::string key, std::string target_language,
                                   std::string segment_id, std::optional<std::string> source_audio_path,
                                   live_audio::Receiver input, orchestrator::ClipTx clip, RunningFlag running,
                                   std::uint64_t generation, std::uint32_t output_rate,
                                   orchestrator::Direction direction, RealtimeTiming timing) {
  CaptionRows rows(generation, std::move(app), direction, std::move(segment_id), std::move(source_audio_path),
                   target_language, timing.now);
  // The empty hook means that no error text is treated as terminal by this engine; what follows a
  // failure is left to the shared loop.
  const SessionLoop loop{"gemini session", {}};
  co_await run_session_loop(
      loop, rows, input, running, direction, timing, [&](CaptionRows& r) -> rt::Task<ConnectionResult> {
        // The connection borrows the key, language, clip and timing from this frame, which is why
        // they are taken by value above and not moved away.
        return run_gemini_once(key, target_language, input, clip, r, running, output_rate, direction, timing);
      });
}

}  // namespace pipeline::s2s
