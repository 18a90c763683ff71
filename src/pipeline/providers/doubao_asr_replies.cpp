// The receiving half of a recognition session: replies into partial transcripts and utterances.
#include <chrono>
#include <exception>
#include <algorithm>
#include <span>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/log.hpp"
#include "error/ov_error.hpp"
#include "pipeline/providers/doubao_asr.hpp"
#include "pipeline/providers/doubao_proto.hpp"
#include "text/debug_quoted.hpp"
#include "text/json_strict.hpp"
#include "text/utf8.hpp"

namespace pipeline::providers::doubao_asr {

namespace {

namespace proto = doubao_proto;
using Json = nlohmann::json;
constexpr std::string_view kTarget = "doubao_asr";

// One entry of a reply's utterance list. Without a "definite" key it counts as unfinished and is
// held back until a later reply settles it or the last one arrives.
struct Utterance {
  std::optional<std::string> text;
  bool definite = false;
  std::optional<std::int32_t> start_time;
  std::optional<std::int32_t> end_time;
};

// Each field stays absent when the reply lacks it, so that on_response can keep what it knew from
// earlier replies instead of overwriting it with an empty value.
struct ResultRecord {
  std::optional<std::string> text;
  std::optional<std::string> language;  // additions.language
  std::optional<std::vector<Utterance>> utterances;
};

struct ServerResponse {
  std::optional<ResultRecord> result;
};

namespace js = text::json_strict;
using ReplyParseError = js::Error;

// The parse-failure log line names a null "unit value" and leaves a string's content out, so the
// transcript stays out of the warning.
constexpr js::Style kReplyStyle{.null_text = "unit value", .string_content = false};

// Tells "not given" from "given with the wrong type": the first yields nullopt, the second fails
// the whole reply through the strict reader.
std::optional<std::string> opt_text(const Json& object, const char* key) {
  const Json* v = js::optional_field(object, key);
  if (!v) return std::nullopt;
  return js::read_string(*v, kReplyStyle);
}

std::optional<std::int32_t> opt_i32(const Json& object, const char* key) {
  const Json* v = js::optional_field(object, key);
  if (!v) return std::nullopt;
  return js::read_i32(*v, kReplyStyle);
}

Utterance read_utterance(const Json& v) {
  js::read_object(v, "struct Utterance", kReplyStyle);
  Utterance u;
  u.text = opt_text(v, "text");
  // Looked up directly rather than through optional_field, so whatever value is present has to
  // pass read_bool.
  if (auto it = v.find("definite"); it != v.end()) u.definite = js::read_bool(*it, kReplyStyle);
  u.start_time = opt_i32(v, "start_time");
  u.end_time = opt_i32(v, "end_time");
  return u;
}

ResultRecord read_result(const Json& v) {
  js::read_object(v, "struct Result_", kReplyStyle);
  ResultRecord r;
  r.text = opt_text(v, "text");
  if (const Json* additions = js::optional_field(v, "additions")) {
    r.language = opt_text(js::read_object(*additions, "struct Additions", kReplyStyle), "language");
  }
  if (const Json* list = js::optional_field(v, "utterances")) {
    // Created before the loop so that an empty list stays distinct from a missing one.
    r.utterances.emplace();
    for (const auto& item : js::read_array(*list, kReplyStyle)) r.utterances->push_back(read_utterance(item));
  }
  return r;
}

// The replies' records refuse a key given twice; free-form objects inside them keep the last.
bool is_record_key(std::span<const std::string> path, std::string_view) {
  // Compares the whole path, not a prefix. The path result, utterances, [] matches every element
  // of the list, whereas an object nested inside "additions" does not match and may repeat a key.
  const auto at = [&](std::initializer_list<std::string_view> want) {
    return std::equal(path.begin(), path.end(), want.begin(), want.end());
  };
  return path.empty() || at({"result"}) || at({"result", "additions"}) || at({"result", "utterances", "[]"});
}

// A reply holds the session's transcript so far: a few hundred kilobytes after minutes of speech.
// A larger one, or one nested deeper than any reply is, fails like any other malformed reply
// instead of taking gigabytes to build.
constexpr js::Limits kReplyLimits{.max_bytes = 4 * 1024 * 1024, .max_depth = 32};

// Limits and the duplicate-key rule apply while the text is parsed, before any record is read.
// Failures leave as ReplyParseError, which on_response catches.
ServerResponse parse_response(std::span<const std::uint8_t> payload) {
  const Json root = js::parse(payload, {.limits = kReplyLimits, .unique = is_record_key});
  js::read_object(root, "struct ServerResponse", kReplyStyle);
  ServerResponse response;
  if (const Json* result = js::optional_field(root, "result")) response.result = read_result(*result);
  return response;
}

// Quotes and escapes text for a log line, so a line break in it shows as \n and cannot split the
// entry. Invalid UTF-8 is replaced, which keeps logging from throwing.
std::string json_quoted(std::string_view s) {
  return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A negative time is treated as unknown: -1 gives nullopt, while 0 and 1200 pass unchanged.
std::optional<std::uint32_t> non_negative(const std::optional<std::int32_t>& v) {
  if (!v || *v < 0) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// The per-session state of the replies.
class ReplyState {
 public:
  // Keeps references to the senders, so both optionals must outlive this object; either may be
  // empty, and results are then tracked without being forwarded.
  ReplyState(std::optional<provider::PartialSender>& partial, std::optional<provider::DefiniteSender>& definite)
      : partial_(partial), definite_(definite) {}

  // Handles one FullServerResponse; true once it was the last reply.
  bool on_response(const proto::DecodedFrame& frame) {
    // Taken from the frame header before the payload is parsed, so that a last reply with
    // unreadable JSON still ends the session instead of leaving the reader waiting.
    const bool last = (frame.flags & proto::kFlagLastPacket) != 0;
    ++frames_;
    const auto t = elapsed_ms();
    ServerResponse response;
    // An unreadable reply is logged and skipped, not fatal: the replies are cumulative, so the
    // next one brings the transcript again.
    try {
      response = parse_response(frame.payload);
    } catch (const ReplyParseError& e) {
      // The payload may hold the transcript: its head goes to the debug level only.
      const std::size_t head = std::min<std::size_t>(frame.payload.size(), 800);
      diagnostics::warn(kTarget,
                        "t={}ms frame #{} failed to parse ServerResponse JSON (payload_bytes={}, err=Some({}))", t,
                        frames_, frame.payload.size(), json_quoted(e.what()));
      // The head is cut at 800 bytes, possibly in the middle of a character; the lossy conversion
      // makes it valid text for the log.
      diagnostics::debug(kTarget,
                         "t={}ms frame #{} failed to parse ServerResponse JSON (payload_bytes={}, err=Some({}), "
                         "payload_head_utf8_lossy={})",
                         t, frames_, frame.payload.size(), json_quoted(e.what()),
                         json_quoted(text::utf8::to_lossy(std::span(frame.payload.data(), head))));
      return last;
    }
    const auto& result = response.result;
    diagnostics::debug(kTarget,
                       "t={}ms frame #{} FullServerResponse (last_packet={}, has_text={}, utterances={}, "
                       "payload_bytes={})",
                       t, frames_, last, result && result->text.has_value(),
                       result && result->utterances ? result->utterances->size() : 0, frame.payload.size());
    if (!result) {
      diagnostics::debug(kTarget, "t={}ms frame #{} response has no `result` field", t, frames_);
      return last;
    }
    if (result->text) {
      // The service may repeat the same transcript in several replies, and comparing with the
      // previous one avoids sending a partial twice. An empty first text equals the initial value
      // and is not sent either.
      const bool changed = *result->text != last_text_;
      diagnostics::debug(kTarget, "t={}ms frame #{} result.text changed={} (len={}, preview={})", t, frames_, changed,
                         text::utf8::char_count(*result->text), json_quoted(preview(*result->text, 60)));
      if (changed) {
        // The sender gets a copy. last_text_ is updated even when nobody listens for partials,
        // since take() and the fallback below rely on it.
        if (partial_) partial_->try_send(std::string(*result->text));
        last_text_ = *result->text;
      }
    }
    // A reply without a language leaves the one detected earlier in place.
    if (result->language) language_ = result->language;
    if (result->utterances) {
      const auto& list = *result->utterances;
      for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& u = list[i];
        diagnostics::debug(kTarget, "t={}ms frame #{} utt[{}] definite={} text={} start_ms={} end_ms={}", t, frames_, i,
                           u.definite, u.text ? "Some(" + json_quoted(preview(*u.text, 40)) + ")" : std::string("None"),
                           text::some_or_none(u.start_time), text::some_or_none(u.end_time));
      }
      // Runs before the fallback below, which depends on the count it updates.
      emit_definite(list, last, t);
    }
    // When the session ends without a single utterance having been handled, the whole transcript
    // is sent as one segment, so a listener for finished utterances still receives the speech.
    // Once handled_ is above 0 this is skipped, as it would repeat text already delivered.
    if (last && handled_ == 0) {
      const std::string final_text(
          text::utf8::trim_if(result->text ? *result->text : last_text_, text::utf8::is_white_space));
      if (!final_text.empty()) {
        // The transcript itself stays out of the info level.
        diagnostics::info(kTarget, "t={}ms frame #{} LAST_PACKET fallback → definite_tx.send (len={})", t, frames_,
                          text::utf8::char_count(final_text));
        diagnostics::debug(kTarget, "t={}ms frame #{} LAST_PACKET fallback → definite_tx.send (preview={})", t, frames_,
                           json_quoted(preview(final_text, 60)));
        // The times stay empty because no utterance supplied them.
        if (definite_) definite_->try_send(provider::DefiniteSegment{final_text, std::nullopt, std::nullopt});
      } else {
        diagnostics::debug(kTarget, "t={}ms frame #{} LAST_PACKET fallback skipped (empty final_text)", t, frames_);
      }
    }
    return last;
  }

  // Records that the session ended with its last reply; receive_replies checks this to tell a
  // proper end from an early close.
  void finish() {
    done_ = true;
    diagnostics::debug(kTarget, "t={}ms LAST_PACKET received, ending recv loop", elapsed_ms());
  }
  bool done() const { return done_; }
  // Uses the steady clock, so a change of the system time cannot distort the logged offsets.
  long long elapsed_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  }
  // Moves the results out, so it is meant to be called once, after the last reply.
  Received take() { return Received{std::move(last_text_), std::move(language_)}; }

 private:
  // Utterances are told apart by position: every reply lists them all from the first on.
  void emit_definite(const std::vector<Utterance>& list, bool last, long long t) {
    for (std::size_t i = handled_; i < list.size(); ++i) {
      const auto& u = list[i];
      if (!last && !u.definite) {
        diagnostics::debug(kTarget, "t={}ms utt[{}] not yet definite (text={}) — holding", t, i,
                           u.text ? preview(*u.text, 40) : std::string());
        return;
      }
      if (u.text) {
        const std::string text(text::utf8::trim_if(*u.text, text::utf8::is_white_space));
        if (!text.empty()) {
          diagnostics::info(kTarget, "t={}ms utt[{}] EMIT definite (len={})", t, i, text::utf8::char_count(text));
          diagnostics::debug(kTarget, "t={}ms utt[{}] EMIT definite (text={}, len={})", t, i,
                             json_quoted(preview(text, 60)), text::utf8::char_count(text));
          if (definite_) {
            definite_->try_send(provider::DefiniteSegment{text, non_negative(u.start_time), non_negative(u.end_time)});
          }
        } else {
          diagnostics::debug(kTarget, "t={}ms utt[{}] definite but empty text — skipped", t, i);
        }
      }
      // Advances for entries without text too; otherwise an empty utterance would be looked at
      // again in each reply.
      handled_ = i + 1;
    }
  }

  std::optional<provider::PartialSender>& partial_;
  std::optional<provider::DefiniteSender>& definite_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::uint32_t frames_ = 0;
  // The latest transcript, untrimmed, so that comparison with the next reply is exact.
  std::string last_text_;
  std::optional<std::string> language_;
  // The number of utterances already dealt with, which is also the index of the next one to
  // examine. It never decreases.
  std::size_t handled_ = 0;
  bool done_ = false;
};

}  // namespace

// connect_id is taken by value so that the coroutine owns its copy across suspensions, while the
// connection and the senders are borrowed and must outlive it.
rt::Task<Received> receive_replies(WsConnection& conn, std::string connect_id,
                                   std::optional<provider::PartialSender>& partial,
                                   std::optional<provider::DefiniteSender>& definite) {
  ReplyState state(partial, definite);
  diagnostics::debug(kTarget, "session reader started (connect_id={})", connect_id.substr(0, 8));
  for (;;) {
    WsMessage message;
    std::exception_ptr failed;
    try {
      message = co_await conn.read();
    } catch (const OvError& e) {
      // The prefix names the step that failed; exceptions other than OvError pass through as they
      // are.
      failed = std::make_exception_ptr(OvError::other(std::string("doubao asr: ws recv: ") + e.what()));
    }
    if (failed) std::rethrow_exception(failed);
    // A close leaves the loop without finish(), so the check after the loop turns it into an
    // error.
    if (message.kind == WsMessage::Kind::Close) break;
    // Text messages, and binary ones of fewer than four bytes, are skipped without ending the
    // session.
    if (message.kind != WsMessage::Kind::Binary || message.data.size() < 4) continue;
    // A view of message.data, which lives until the end of this iteration, long enough for
    // on_response.
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(message.data.data()), message.data.size());
    const auto frame = proto::decode_frame(bytes);
    // Unlike an unreadable reply, an error reported by the service ends the session at once, and
    // the exception cancels the sending half too.
    if (frame.message_type == proto::MsgType::ServerError) {
      const auto [code, text] = proto::server_error_message(frame);
      // The service's own text, never a transcript.
      diagnostics::warn(kTarget, "t={}ms server error {}: {}", state.elapsed_ms(), code, text);
      throw OvError::other(fmt::format("doubao asr error {}: {}", code, text));
    }
    if (frame.message_type != proto::MsgType::FullServerResponse) continue;
    if (state.on_response(frame)) {
      state.finish();
      break;
    }
  }
  // A partial transcript is not returned as if it were complete: without the last reply the caller
  // gets an error.
  if (!state.done()) throw OvError::other("doubao asr disconnected before final response");
  co_return state.take();
}

}  // namespace pipeline::providers::doubao_asr
