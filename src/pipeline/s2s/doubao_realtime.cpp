/*
 * One realtime translation session runs over a WebSocket here: a hand-shake opens it, then a
 * protocol object turns microphone samples into requests and server events into caption rows,
 * played speech or room captions. The shared connection loop drives that object through open,
 * audio, message and end calls. Speech and text meet in the rows: the end of a translation closes
 * a row, and the end of a spoken sentence gives its audio to the oldest row still waiting.
 * Subtitle times count from the start of the sent audio, so the protocol estimates when that was
 * on the local clock.
 */
#include "pipeline/s2s/doubao_realtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>

#include "diagnostics/log.hpp"
#include "error/ov_error.hpp"
#include "pipeline/ast_proto/ast_proto.hpp"
#include "pipeline/live_audio/guarded.hpp"
#include "pipeline/orchestrator/bridge_handle.hpp"
#include "pipeline/s2s/room_captions.hpp"
#include "pipeline/s2s/subtitle_timeline.hpp"
#include "rt/attempt.hpp"
#include "service/session.hpp"
#include "text/uuid.hpp"

namespace pipeline::s2s {

namespace {

namespace ast = ast_proto::ast;

// Event numbers of the service. The 150s report on the session, the 350s carry speech and the 650s
// subtitles; 102 is the one sent from here.
constexpr int kSessionFinished = 152;
constexpr int kSessionStarted = 150;
constexpr int kSessionFailed = 153;
constexpr int kFinishSession = 102;
constexpr int kTtsSentenceStart = 350;
constexpr int kTtsSentenceEnd = 351;
constexpr int kTtsResponse = 352;
constexpr int kSourceSubtitleResponse = 651;
constexpr int kSourceSubtitleEnd = 652;
constexpr int kTranslationSubtitleResponse = 654;
constexpr int kTranslationSubtitleEnd = 655;

// 80 ms at 16 kHz: the smallest batch worth a message.
constexpr std::size_t kBatchSamples = 1280;
// Room mode keeps the sentences of the last half minute or so waiting for their translation.
constexpr std::size_t kRoomSegments = 32;

// A read's own failure as a value, so that it stays apart from the guard's "bridge stopped" and
// time-out errors.
using ReadOutcome = std::variant<WsMessage, std::string>;

// The shared pointer is taken by value so that the connection outlives the read even if the caller
// lets go of it first.
rt::Task<ReadOutcome> read_one(std::shared_ptr<WsConnection> conn) {
  auto read = co_await rt::attempt(conn->read());
  if (read.error) co_return ReadOutcome(rt::describe(read.error));
  co_return ReadOutcome(std::move(*read.value));
}

bool status_ok(const ast::TranslateResponse& r) {
  // A response without status counts as good. A false result therefore proves that response_meta
  // is present, and the callers read it without a further check.
  if (!r.response_meta) return true;
  return r.response_meta->status_code == 0 || r.response_meta->status_code == 20000000;
}

}  // namespace

std::string doubao_log_id(const std::optional<std::string>& header) {
  if (!header) return "-";
  for (const char c : *header) {
    const auto b = static_cast<unsigned char>(c);
    // One byte outside printable ASCII and tab rejects the whole id, so a header cannot break up
    // the log lines that quote it.
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return "-";
  }
  return *header;
}

std::string close_frame_rendering(const std::optional<WsCloseFrame>& frame) {
  if (!frame) return "no close frame";
  return fmt::format("code {} reason {}", frame->code, frame->reason);
}

// Connects, sends the start request and waits for the service to confirm it. The failures handled
// here come back as text with the stage in front, such as "connect:" or "recv:", so the caller can
// report them as they are.
rt::Task<std::variant<DoubaoStarted, std::string>> doubao_handshake(live_audio::Diagnostics& diag,
                                                                    DoubaoStartParams params) {
  using Result = std::variant<DoubaoStarted, std::string>;
  const auto& timing = params.timing;
  const std::atomic<bool>& running = params.running;

  WsRequest request;
  try {
    request = service::managed_websocket_request("translate");
  } catch (const OvError& e) {
    co_return Result(std::string(e.what()));
  }

  DoubaoStarted started;
  auto opened =
      co_await rt::attempt(diag.io("connect", running, timing.realtime.connect_limit, connect_ws(std::move(request))));
  if (opened.error) co_return Result(fmt::format("connect: {}", rt::describe(opened.error)));
  started.connection = std::make_shared<WsConnection>(std::move(opened.value->first));
  started.log_id = doubao_log_id(opened.value->second.header("X-Tt-Logid"));
  diagnostics::info("realtime", "{} server_logid={}", diag.context, started.log_id);
  // Whatever ends the hand-shake early, the socket goes without a closing exchange.
  struct AbortUnlessStarted {
    // The guard owns a share of the connection, so the abort works on a live object on every early
    // return and also when an exception unwinds the coroutine.
    std::shared_ptr<WsConnection> conn;
    bool keep = false;
    ~AbortUnlessStarted() {
      if (!keep) conn->abort();
    }
  } guard{started.connection};

  // The id is chosen on this side; later audio and finish requests must repeat it.
  started.session_id = text::new_uuid();
  {
    const auto start = ast_start_request(started.session_id, params.mode, params.source_language,
                                         params.target_language, params.mode == "s2s", params.options)
                           .encode_to_vec();
    const auto sent =
        co_await rt::attempt(diag.io("send", running, timing.realtime.send_limit,
                                     started.connection->send_binary(std::string(start.begin(), start.end()))));
    if (sent.error) co_return Result(fmt::format("start session: {}", rt::describe(sent.error)));
  }

  // One deadline covers the whole wait, so a stream of unrelated messages cannot keep extending
  // it.
  const auto deadline = timing.realtime.read_now() + timing.start_limit;
  for (;;) {
    // Rounding up matters near the end: 0.4 ms left becomes 1 ms and still allows a read, where
    // truncation would report a time-out too early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - timing.realtime.read_now());
    if (left <= std::chrono::milliseconds::zero())
      co_return Result(std::string("timed out waiting for SessionStarted"));
    auto guarded_read = co_await rt::attempt(live_audio::guarded(running, left, read_one(started.connection)));
    // An error at this level comes from the guard, because read_one hands over read failures as
    // values. Anything but a stop is reported as the time-out.
    if (guarded_read.error) {
      const std::string why = rt::describe(guarded_read.error);
      co_return Result(why == "bridge stopped" ? why : std::string("timed out waiting for SessionStarted"));
    }
    const ReadOutcome outcome = std::move(*guarded_read.value);
    if (auto* error = std::get_if<std::string>(&outcome)) co_return Result(fmt::format("recv: {}", *error));
    const auto& message = std::get<WsMessage>(outcome);
    if (message.kind == WsMessage::Kind::Close) {
      co_return Result(fmt::format("rejected: {}", close_frame_rendering(message.close)));
    }
    // Other kinds of message are skipped, and the next round waits only for the time that remains.
    if (message.kind != WsMessage::Kind::Binary) continue;
    ast::TranslateResponse response;
    try {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data.data());
      response = ast::TranslateResponse::decode(std::span(bytes, message.data.size()));
    } catch (const std::exception& e) {
      co_return Result(fmt::format("decode: {}", e.what()));
    }
    // Status is checked before the event number, so a refusal is reported with the service's own
    // code and message.
    if (!status_ok(response)) {
      co_return Result(fmt::format("session start failed ({}): {}", response.response_meta->status_code,
                                   response.response_meta->message));
    }
    if (response.event == kSessionStarted) break;
    if (response.event == kSessionFailed) co_return Result(std::string("SessionFailed during start"));
  }
  // From here the connection belongs to the caller, and the guard must no longer abort it.
  guard.keep = true;
  co_return Result(std::move(started));
}

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// 32-bit little-endian floats; bytes beyond the last whole sample are ignored.
std::vector<float> f32le_samples(const ast_proto::Bytes& data) {
  // The division drops an incomplete tail: 10 bytes give 2 samples.
  std::vector<float> out(data.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Assembling the value with shifts gives the same bits on any host byte order; memcpy then
    // reinterprets them without breaking the aliasing rules.
    const std::uint32_t bits =
        static_cast<std::uint32_t>(data[4 * i]) | (static_cast<std::uint32_t>(data[4 * i + 1]) << 8) |
        (static_cast<std::uint32_t>(data[4 * i + 2]) << 16) | (static_cast<std::uint32_t>(data[4 * i + 3]) << 24);
    std::memcpy(&out[i], &bits, sizeof(float));
  }
  return out;
}

std::string encoded(const ast::TranslateRequest& request) {
  const auto bytes = request.encode_to_vec();
  return std::string(bytes.begin(), bytes.end());
}

// State of a single connection: unsent samples, the clock origin and the sentence being spoken. A
// reconnection needs a fresh object, since the service counts time anew for each session.
class DoubaoProtocol final : public RealtimeProtocol {
 public:
  // A clip selects speech output, its absence text only. The source "zhen" turns on room mode,
  // which changes where subtitles go.
  explicit DoubaoProtocol(const DoubaoConnection& c)
      : c_(c), mode_(c.clip ? "s2s" : "s2t"), room_(c.source_language == "zhen") {}

  std::string_view label() const override { return "doubao"; }
  std::string_view name() const override { return "doubao-ast"; }
  bool binary() const override { return true; }

  rt::Task<Opened> open(ConnectionContext& ctx, live_audio::Diagnostics& diag) override {
    auto started = co_await doubao_handshake(
        diag, {mode_, c_.source_language, c_.target_language, c_.options, *ctx.running, c_.timing});
    if (auto* error = std::get_if<std::string>(&started)) co_return Opened(std::move(*error));
    auto& session = std::get<DoubaoStarted>(started);
    // Every later request carries this id, so it must be stored before any audio is sent.
    session_id_ = std::move(session.session_id);
    diagnostics::info("s2s", "{} doubao-ast {} session started ({} → {}, logid {})",
                      orchestrator::debug_name(c_.direction), mode_, c_.source_language, c_.target_language,
                      session.log_id);
    co_return Opened(std::move(session.connection));
  }

  std::optional<Audio> audio_message(std::span<const float> samples, std::uint64_t age_ms) override {
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    // Short chunks gather until the batch is full, and then all of them go out together. Chunks of
    // 512 samples send nothing twice, then 1536 at once.
    if (pending_.size() < kBatchSamples) return std::nullopt;
    // The batch is counted before the origin is estimated. A sample lasts 62500 ns, so 1600 sent
    // samples make 100 ms; with an age of 20 ms the candidate lies 120 ms before now.
    sent_ += pending_.size();
    // Position 0 of the stream the service times its subtitles from: the earliest estimate wins,
    // because a late chunk only makes the origin look later than it was.
    const Instant candidate = now() - milliseconds(age_ms) - std::chrono::nanoseconds(sent_ * 62500);
    origin_ = origin_ ? std::min(*origin_, candidate) : candidate;
    Audio audio{encoded(ast_task_request(session_id_, pending_)), pending_.size()};
    pending_.clear();
    return audio;
  }

  std::vector<std::string> end_messages(Instant) override {
    std::vector<std::string> out;
    // The remainder goes out below the usual batch size and ahead of the finish event, or the last
    // words would be lost.
    if (!pending_.empty()) {
      out.push_back(encoded(ast_task_request(session_id_, pending_)));
      pending_.clear();
    }
    ast::TranslateRequest finish;
    finish.request_meta = ast_proto::common::RequestMeta{session_id_};
    finish.event = kFinishSession;
    out.push_back(encoded(finish));
    return out;
  }

  std::optional<MessageOutcome> on_close(const std::optional<WsCloseFrame>& frame) override {
    return MessageOutcome::fail(fmt::format("service closed: {}", close_frame_rendering(frame)));
  }

  MessageOutcome on_message(const WsMessage& message, bool input_ended, SpeechOut& speech) override {
    if (message.kind != WsMessage::Kind::Binary) return MessageOutcome::go_on();
    ast::TranslateResponse r;
    try {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data.data());
      r = ast::TranslateResponse::decode(std::span(bytes, message.data.size()));
    } catch (const std::exception& e) {
      // Unlike in the hand-shake, an unreadable message is only logged and the session goes on.
      diagnostics::warn("s2s", "doubao-ast decode failed: {}", e.what());
      return MessageOutcome::go_on();
    }
    if (!status_ok(r)) {
      auto error = fmt::format("server error ({}): {}", r.response_meta->status_code, r.response_meta->message);
      // Draining: what the service still had is lost either way, and the session is over.
      if (input_ended) return MessageOutcome::success();
      diagnostics::warn("s2s", "{} doubao-ast {}", orchestrator::debug_name(c_.direction), error);
      return MessageOutcome::fail(std::move(error));
    }
    const Instant at = now();
    // The timeline gets the event before the room branch, which works on the timeline's segments.
    timeline_.on_event(r.event, at);
    if (room_) {
      if (auto outcome = on_room_event(r, input_ended)) return *outcome;
    }
    switch (r.event) {
      case kTtsSentenceStart:
        // Starting afresh keeps speech from a sentence that never got its end event out of this
        // one.
        sentence_.clear();
        break;
      case kTtsSentenceEnd:
        if (c_.clip) {
          // The row was queued when its translation ended. An empty sentence is passed on too,
          // which removes its row and keeps later sentences paired with the right rows.
          c_.rows.attach_sentence_audio(sentence_);
          sentence_.clear();
        }
        break;
      case kTtsResponse:
        if (c_.clip) {
          // Only the samples play_only returns are kept, so the recording follows its result and
          // not the raw data.
          const auto kept = speech.play_only(f32le_samples(r.data));
          sentence_.insert(sentence_.end(), kept.begin(), kept.end());
        }
        break;
      case kSourceSubtitleResponse:
        if (!r.text.empty()) c_.rows.append_source(r.text);
        break;
      case kSourceSubtitleEnd:
        // The end event carries the full sentence and replaces the pieces gathered so far. If its
        // text is empty, the pieces stand.
        if (!r.text.empty()) c_.rows.set_source(r.text);
        break;
      case kTranslationSubtitleResponse:
        if (!r.text.empty()) c_.rows.append_translated(r.text);
        break;
      case kTranslationSubtitleEnd:
        on_translation_end(r, at);
        break;
      case kSessionFinished:
        return MessageOutcome::success();
      case kSessionFailed:
        // After the input has ended there is nothing left to resend, so a failure then counts as a
        // normal end.
        return input_ended ? MessageOutcome::success() : MessageOutcome::fail("SessionFailed");
      default:
        break;
    }
    return MessageOutcome::go_on();
  }

 private:
  Instant now() const { return c_.timing.realtime.read_now(); }

  // Room mode feeds no rows: finished sentences are paired with their translations instead. None
  // hands the event on to the common table.
  std::optional<MessageOutcome> on_room_event(const ast::TranslateResponse& r, bool input_ended) {
    auto& segments = timeline_.segments();
    // Dropping the oldest bounds the list when translations stay away; a sentence dropped here can
    // no longer be paired.
    if (segments.size() > kRoomSegments) segments.pop_front();
    switch (r.event) {
      case kSourceSubtitleResponse:
      case kTranslationSubtitleResponse:
        return MessageOutcome::go_on();
      case kSourceSubtitleEnd:
        // The whole response is kept because the caption needs it again once the translation
        // arrives.
        segments.back().room_source = r;
        return MessageOutcome::go_on();
      case kTranslationSubtitleEnd:
        // Source and translation are matched by their start and end times. A translation without a
        // partner is passed over.
        if (auto source = timeline_.take_room_source(r.start_time, r.end_time))
          emit_room_caption(c_.rows, *source, r, c_.timing.read_wall_ms());
        return MessageOutcome::go_on();
      case kSessionFinished:
        // A room is meant to run until the input stops, so an earlier finish counts as a failure
        // here, while the common table accepts it as success.
        return input_ended ? MessageOutcome::success() : MessageOutcome::fail("Room captions session ended");
      default:
        return std::nullopt;
    }
  }

  // Text, lag and spoken window are set first and the row is closed last, because closing copies
  // or sends these values and then clears them.
  void on_translation_end(const ast::TranslateResponse& r, Instant at) {
    if (!r.text.empty()) c_.rows.set_translated(r.text);
    const std::int32_t s = r.start_time;
    const std::int32_t t = r.end_time;
    if (origin_ && t > 0) {
      const Instant spoken_end = *origin_ + milliseconds(t);
      // With the origin at 5.0 s and an end time of 2000 ms, a translation arriving at 7.8 s lags
      // by 800 ms. An arrival before the estimated end counts as 0, which also keeps the unsigned
      // cast valid.
      const auto lag = at > spoken_end ? duration_cast<milliseconds>(at - spoken_end).count() : 0;
      c_.rows.set_lag_ms(
          static_cast<std::uint32_t>(std::min<std::int64_t>(lag, std::numeric_limits<std::uint32_t>::max())));
    }
    // The start is checked as well, since a negative value would wrap to a huge number in the
    // unsigned sum.
    if (origin_ && s >= 0 && t > 0) {
      const std::int64_t since_origin = duration_cast<milliseconds>(at - *origin_).count();
      const std::int64_t wall = static_cast<std::int64_t>(c_.timing.read_wall_ms());
      // This is the origin in wall-clock time. At wall time 1000000 with 7000 ms since the origin
      // it is 993000, so times 1200 and 2000 give the window 994200 to 995000. The floor of 0
      // guards against a wall clock set too low.
      const auto base = static_cast<std::uint64_t>(std::max<std::int64_t>(0, wall - since_origin));
      const std::uint64_t start = base + static_cast<std::uint64_t>(s);
      // The end is never placed before the start, even if the service reports them reversed.
      c_.rows.set_spoken_window(SpokenWindow{start, std::max(start, base + static_cast<std::uint64_t>(t))});
    }
    if (auto line = timeline_.finish(at, origin_, s, t)) c_.rows.log_subtitle_timing(*line);
    // A row without text stays open, so no blank row is sent or queued.
    if (c_.rows.has_text()) c_.rows.close_row();
  }

  // Held by reference, so the connection settings must outlive the protocol object.
  const DoubaoConnection& c_;
  std::string_view mode_;
  bool room_;
  std::string session_id_;
  std::vector<float> pending_;
  std::uint64_t sent_ = 0;
  // Unset until the first full batch is sent; until then neither lag nor spoken window is
  // computed. It can only move earlier.
  std::optional<Instant> origin_;
  std::vector<float> sentence_;
  SubtitleTimeline timeline_;
};

}  // namespace

// A supplied clock takes precedence, which lets a caller control the wall time.
std::uint64_t DoubaoTiming::read_wall_ms() const { return wall_ms ? wall_ms() : orchestrator::unix_now_ms(); }

rt::Task<ConnectionResult> run_doubao_once(DoubaoConnection c) {
  ConnectionContext ctx{c.target_language, c.input,       c.clip,      c.rows,
                        c.running,         c.output_rate, c.direction, c.timing.realtime};
  // Both ctx and protocol refer to c, which lives in this coroutine's frame. Awaiting the loop
  // here, instead of handing its task back, keeps all three alive until the connection ends.
  DoubaoProtocol protocol(c);
  co_return co_await run_connection(ctx, protocol);
}

}  // namespace pipeline::s2s
