/*
 * Synthesizes speech over a WebSocket that is kept open between requests. synthesize picks the
 * voice, starts run_stream on the provider's strand and hands the receiver back without waiting
 * for the service, so later failures reach the listener as OvError items rather than exceptions.
 * run_stream holds the cache lock from its start to its end, so the sessions of one provider run
 * one after another: drop an idle connection, open one if needed, start the session, receive its
 * audio. A step that leaves the connection broken, or with frames of an unfinished session still
 * to come, must empty the cache slot before the lock is released.
 */
#include "pipeline/providers/doubao_tts.hpp"
#include "text/uuid.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <utility>
#include <variant>

#include "diagnostics/log.hpp"
#include "error/ov_error.hpp"
#include "pipeline/providers/doubao_proto.hpp"
#include "rt/attempt.hpp"
#include "rt/channel.hpp"
#include "rt/select.hpp"
#include "text/utf8.hpp"

#ifndef OV_DOUBAO_SPEECH_BASE
// A build may define its own base here; the environment variable of the same name, read in
// default_endpoint, overrides either at run time.
#define OV_DOUBAO_SPEECH_BASE "wss://openspeech.bytedance.com"
#endif

namespace pipeline::providers::doubao_tts {

namespace proto = doubao_proto;
using provider::TtsChunk;
using provider::TtsItem;
using TimePoint = std::chrono::steady_clock::time_point;

// Held by shared_ptr and copied into every run_stream, so a synthesis still running keeps its
// client, clock and cache after the DoubaoTts is gone.
struct DoubaoTts::Shared {
  Shared(std::shared_ptr<const DoubaoTtsClient> c, Clock k, Limits l)
      : client(std::move(c)), clock(std::move(k)), limits(l), strand(rt::runtime().make_strand()) {}

  std::shared_ptr<const DoubaoTtsClient> client;
  Clock clock;
  Limits limits;
  // Every session of this provider runs here, so the cached connection is always used from the
  // strand that opened it.
  rt::Executor strand;
  // An empty optional means that no usable connection exists. The lock is held for a whole session
  // and not just for taking the handle out, because two sessions reading from one connection would
  // take each other's frames.
  rt::Mutex<std::optional<WsHandle>> cache;
};

namespace {

constexpr std::size_t kPreviewBytes = 300;
// Event numbers as they stand in the frames; 100, 102 and 200 are sent and the others received.
// Those sent pass through the one-byte event parameter of encode_event_frame and so must not
// exceed 255.
constexpr std::int32_t kEventConnectionStarted = 50;
constexpr std::int32_t kEventConnectionFailed = 51;
constexpr std::int32_t kEventStartSession = 100;
constexpr std::int32_t kEventFinishSession = 102;
constexpr std::int32_t kEventSessionStarted = 150;
constexpr std::int32_t kEventSessionFinished = 152;
constexpr std::int32_t kEventSessionFailed = 153;
constexpr std::int32_t kEventTaskRequest = 200;
constexpr std::int32_t kEventAudio = 352;
// How often a session waiting on the service looks whether its listener has gone.
constexpr std::chrono::milliseconds kListenerPoll{50};
// The polite close of a stale connection must not hold the next session for long.
constexpr std::chrono::seconds kCloseWait{1};

// Returns 0 when the injected clock runs backwards, so the log line shows no negative times.
// Fractions are cut off: 1999 microseconds count as 1 ms.
std::int64_t millis(TimePoint from, TimePoint to) {
  if (to < from) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Borrows the characters without copying, so the string must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string frame_string(const proto::Bytes& b) { return std::string(b.begin(), b.end()); }

// A control byte other than tab, or DEL, cannot go into an HTTP header value.
void check_header_value(std::string_view value, std::string_view what) {
  // Read as unsigned char, so bytes from 0x80 up, as in UTF-8 text, are not mistaken for control
  // characters where char is signed.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      throw OvError::other(fmt::format("doubao tts: bad {}: failed to parse header value", what));
    }
  }
}

rt::Task<void> send_frame(WsConnection& conn, const proto::Bytes& frame, std::string_view what) {
  // Only OvError is caught and given the name of the frame; other exceptions pass through
  // unchanged.
  std::optional<OvError> failure;
  try {
    co_await conn.send_binary(frame_string(frame));
  } catch (const OvError& e) {
    failure = OvError::other(fmt::format("doubao tts: send {}: {}", what, e.what()));
  }
  if (failure) throw *failure;
}

// Thrown inside a session when the stream's receiver is gone.
struct ListenerGone {};
// A limit of Limits passed; the caller names what it waited for.
struct TimedOut {};
using Deadline = std::chrono::steady_clock::time_point;
// A marker compared by value: next_message then sets no timer at all, instead of sleeping until
// this far-off time.
constexpr Deadline kNoDeadline = Deadline::max();

// select reports just the index of the winner, so the message leaves through a pointer. Its target
// lives in next_message, which awaits the select.
rt::Task<void> read_into(WsConnection* conn, std::optional<WsMessage>* out) { *out = co_await conn->read(); }

rt::Task<void> wait_listener_gone(const rt::Sender<TtsItem>* tx) {
  while (!tx->is_closed()) co_await rt::sleep(kListenerPoll);
}

// The next message, given up as soon as nobody listens any more (the pending read is cancelled,
// which leaves the connection unusable). A read failure is rethrown as is.
// Past the deadline it throws TimedOut, which also leaves the connection unusable.
rt::Task<WsMessage> next_message(WsConnection& conn, const rt::Sender<TtsItem>& tx, Deadline deadline = kNoDeadline) {
  std::optional<WsMessage> msg;
  auto read = read_into(&conn, &msg);
  auto watch = wait_listener_gone(&tx);
  std::size_t winner = 0;
  if (deadline == kNoDeadline) {
    winner = co_await rt::select(std::move(read), std::move(watch));
  } else {
    const auto left = deadline - std::chrono::steady_clock::now();
    // A deadline that has already passed ends the wait before the read is started, even if a
    // message is ready.
    if (left <= Deadline::duration::zero()) throw TimedOut{};
    winner = co_await rt::select(std::move(read), std::move(watch), rt::sleep(left));
  }
  // The winner is the position in the select call: 0 is the read, 1 the listener watch and 2 the
  // timer, which exists only when a deadline was given. Reordering the arguments would swap the
  // errors.
  if (winner == 2) throw TimedOut{};
  if (winner != 0 || !msg) throw ListenerGone{};
  co_return std::move(*msg);
}

// Which of the two waits before the audio a reading loop serves.
enum class Wait { Handshake, SessionStarted };

// Reads until the awaited event; throws the matching error text otherwise.
rt::Task<void> await_event(WsConnection& conn, Wait wait, const rt::Sender<TtsItem>* tx,
                           Deadline deadline = kNoDeadline) {
  const bool handshake = wait == Wait::Handshake;
  // The same absolute deadline is used on every turn, so skipped messages do not lengthen the
  // wait.
  for (;;) {
    WsMessage msg;
    std::exception_ptr recv_error;
    try {
      if (tx) {
        msg = co_await next_message(conn, *tx, deadline);
      } else {
        // Without a listener the read has neither a watch nor a deadline; the deadline argument is
        // ignored on this path.
        msg = co_await conn.read();
      }
    } catch (const ListenerGone&) {
      // Passed on unwrapped, like TimedOut and cancellation, because callers recognise these by
      // type. Wrapped in an OvError, a departed listener would look like a connection failure.
      throw;
    } catch (const TimedOut&) {
      throw;
    } catch (...) {
      if (rt::is_cancellation(std::current_exception())) throw;
      recv_error = std::current_exception();
    }
    if (recv_error) {
      throw OvError::other(handshake ? "doubao tts: ws recv (handshake): " + rt::describe(recv_error)
                                     : "doubao tts: recv during SessionStarted: " + rt::describe(recv_error));
    }
    if (msg.kind == WsMessage::Kind::Close) {
      throw OvError::other(handshake ? "doubao tts: ws closed during handshake"
                                     : "doubao tts: ws closed during SessionStarted");
    }
    // Text messages and binary ones too short for a header are skipped here, so they do not end
    // the wait with a decode error.
    if (msg.kind != WsMessage::Kind::Binary || msg.data.size() < 4) continue;
    const auto frame = proto::decode_frame(bytes_of(msg.data));
    if (frame.message_type == proto::MsgType::ServerError) {
      const auto [code, text] = proto::server_error_message(frame);
      throw OvError::other(handshake ? fmt::format("doubao tts error {} (handshake): {}", code, text)
                                     : fmt::format("doubao tts error {} (awaiting SessionStarted): {}", code, text));
    }
    if (!frame.event) continue;
    const std::int32_t event = *frame.event;
    // The awaited event is accepted before the message type is looked at, whereas the failure
    // events below count only in a FullServerResponse. An event of the other phase, such as 50
    // while waiting for 150, is skipped.
    if (handshake && event == kEventConnectionStarted) co_return;
    if (!handshake && event == kEventSessionStarted) co_return;
    if (frame.message_type != proto::MsgType::FullServerResponse) continue;
    if (handshake && event == kEventConnectionFailed) {
      throw OvError::other("doubao tts: connection failed: " + truncate(frame.payload));
    }
    if (!handshake && event == kEventSessionFailed) {
      throw OvError::other("doubao tts: session failed before start: " + truncate(frame.payload));
    }
  }
}

rt::Task<void> close_quietly(WsConnection& conn) {
  try {
    auto closing = conn.close();
    auto limit = rt::sleep(kCloseWait);
    co_await rt::select(std::move(closing), std::move(limit));
  } catch (...) {
    // Errors from closing do not matter, since the connection is given up anyway, but cancellation
    // must still reach the caller.
    if (rt::is_cancellation(std::current_exception())) throw;
  }
}

// By the time it is stored here the voice is known not to be blank, and rate has been limited to
// -50 to 50 by speech_rate.
struct Request {
  std::string text;
  std::string voice;
  std::int32_t rate = 0;
};

// Milliseconds since the stream began, not the length of each step: ws_ready=120 with
// session_started=180 means that starting the session took 60 ms. first_byte stays empty until
// audio arrives and is then logged in place of "-".
struct Timings {
  std::int64_t lock_wait = 0, ws_ready = 0, session_started = 0, task_sent = 0, total = 0;
  std::optional<std::int64_t> first_byte;
};

// The send result is ignored, because a listener that has left has no use for the error.
void send_error(rt::Sender<TtsItem>& tx, OvError e) { tx.try_send(TtsItem{std::in_place_type<OvError>, std::move(e)}); }

OvError as_ov_error(const std::exception_ptr& e) {
  // The argument must not be null. The json handler has to stand before the std::exception one,
  // since nlohmann's exceptions derive from std::exception and would lose their JsonError kind
  // there.
  try {
    std::rethrow_exception(e);
  } catch (const OvError& ov) {
    return ov;
  } catch (const nlohmann::json::exception& j) {
    return OvError(error::JsonError{j.what()});
  } catch (const std::exception& ex) {
    return OvError::other(ex.what());
  } catch (...) {
    return OvError::other("unknown error");
  }
}

std::vector<float> pcm16_samples(const proto::Bytes& payload) {
  std::vector<float> out;
  out.reserve(payload.size() / 2);
  for (std::size_t i = 0; i + 1 < payload.size(); i += 2) {
    // Samples are little-endian: bytes 00 40 form 0x4000, or 16384, giving about 0.5. The lowest
    // value, -32768, comes out slightly below -1. The loop condition leaves out a trailing odd
    // byte.
    const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(payload[i] | (payload[i + 1] << 8)));
    out.push_back(static_cast<float>(v) / 32767.0f);
  }
  return out;
}

// Declared ahead for open_connection_into; the body stands in the second unnamed namespace below.
// A null tx means that no listener is watched.
rt::Task<WsConnection> open_connection(std::shared_ptr<const DoubaoTtsClient> client, const rt::Sender<TtsItem>* tx);

// What one stream knows while it runs: its timings for the closing line and whether any audio came.
struct StreamState {
  // A reference into Shared, which run_stream keeps alive through its own shared_ptr for as long
  // as this state exists.
  const Clock& clock;
  TimePoint t0;
  std::string tag;
  std::size_t chars = 0;
  bool reused = false;
  bool any_audio = false;
  Timings tm;
};

using Slot = std::optional<WsHandle>;

// Step 1: the cached connection is closed when it idled too long: the service drops those.
rt::Task<void> drop_idle_connection(Slot& slot, const Clock& clock) {
  if (slot) {
    // last_used is set when a connection is opened and again when a session finishes, so time
    // spent inside a finished session does not count as idle.
    const auto idle = clock() - slot->last_used;
    if (idle > kIdleLimit) {
      diagnostics::debug("doubao", "tts WS idle {}s > threshold, reopening",
                         std::chrono::duration_cast<std::chrono::seconds>(idle).count());
      // Moved out and the slot emptied before the wait, so that a cancelled close cannot leave the
      // stale connection in the cache.
      WsConnection stale = std::move(slot->conn);
      slot.reset();
      co_await close_quietly(stale);
    }
  }
}

// Step 2: a new connection into the slot. False when the stream ended here (its listener left, or
// the connection failed and the error was sent).
rt::Task<void> open_connection_into(std::shared_ptr<const DoubaoTtsClient> client, const rt::Sender<TtsItem>* tx,
                                    std::optional<WsConnection>* out) {
  out->emplace(co_await open_connection(std::move(client), tx));
}

// Connect and handshake within `limit`; TimedOut when it passes first.
rt::Task<WsConnection> open_within(std::shared_ptr<const DoubaoTtsClient> client, const rt::Sender<TtsItem>* tx,
                                   std::chrono::milliseconds limit) {
  std::optional<WsConnection> opened;
  auto open = open_connection_into(std::move(client), tx, &opened);
  const std::size_t winner = co_await rt::select(std::move(open), rt::sleep(limit));
  if (winner != 0 || !opened) throw TimedOut{};
  co_return std::move(*opened);
}

rt::Task<bool> open_into(DoubaoTts::Shared& sh, Slot& slot, rt::Sender<TtsItem>& tx, const Clock& clock) {
  // attempt returns the exception as a value, so the cases can be told apart by type: a timeout
  // gets its own text, a departed listener gets no message, and anything else is converted by
  // as_ov_error.
  auto opened = co_await rt::attempt(open_within(sh.client, &tx, sh.limits.connection_started));
  if (opened.error) {
    if (rt::holds<TimedOut>(opened.error)) {
      send_error(tx, OvError::other("doubao tts: timed out waiting for ConnectionStarted"));
    } else if (!rt::holds<ListenerGone>(opened.error)) {
      send_error(tx, as_ov_error(opened.error));
    }
    co_return false;
  }
  // The slot is filled only after the handshake has succeeded, so a half-opened connection does
  // not get into the cache.
  slot.emplace(WsHandle{std::move(*opened.value), clock()});
  co_return true;
}

// The frames that open a session and hand it the text and the end of input.
rt::Task<void> send_session_start(WsConnection& conn, const Request& req, const std::string& session_id,
                                  rt::Sender<TtsItem>& tx, StreamState& st, std::chrono::milliseconds limit) {
  const std::string start_json = start_session_json(req.voice, req.rate, session_id);
  co_await send_frame(conn, proto::encode_event_frame(kEventStartSession, bytes_of(session_id), bytes_of(start_json)),
                      "StartSession");
  // The limit starts once StartSession has been sent. It uses steady_clock because next_message
  // measures against that; the injected clock serves the timings and the idle check.
  co_await await_event(conn, Wait::SessionStarted, &tx, std::chrono::steady_clock::now() + limit);
  st.tm.session_started = millis(st.t0, st.clock());
  const std::string task_json = task_request_json(req.voice, req.text, session_id);
  co_await send_frame(conn, proto::encode_event_frame(kEventTaskRequest, bytes_of(session_id), bytes_of(task_json)),
                      "TaskRequest");
  const std::string empty = "{}";
  // The whole text went out in one TaskRequest, so the end of input can follow at once, before any
  // audio is read.
  co_await send_frame(conn, proto::encode_event_frame(kEventFinishSession, bytes_of(session_id), bytes_of(empty)),
                      "FinishSession");
  st.tm.task_sent = millis(st.t0, st.clock());
}

// Step 3: starts the session. False when the stream ended here; the half-open session's
// connection is then dropped.
rt::Task<bool> start_session(Slot& slot, const Request& req, const std::string& session_id, rt::Sender<TtsItem>& tx,
                             StreamState& st, const Limits& limits) {
  auto started = co_await rt::attempt(send_session_start(slot->conn, req, session_id, tx, st, limits.session_started));
  if (!started.error) co_return true;
  // The session is half open: its late frames must not reach the next one.
  slot.reset();
  if (rt::holds<TimedOut>(started.error)) {
    send_error(tx, OvError::other("doubao tts: timed out waiting for SessionStarted"));
  } else if (!rt::holds<ListenerGone>(started.error)) {
    send_error(tx, as_ov_error(started.error));
  }
  co_return false;
}

// Done says that the stream is over, not what became of the connection: the slot may be filled or
// empty.
enum class Next { Continue, Done };

// Step 4, one frame of the session's replies: audio goes to the listener; the session's end, its
// failures and the server's errors end the stream.
Next on_frame(const proto::DecodedFrame& frame, Slot& slot, const Request& req, rt::Sender<TtsItem>& tx,
              StreamState& st) {
  auto& tm = st.tm;
  // An audio frame without an event number compares unequal to kEventAudio and is then skipped by
  // the type check further down.
  if (frame.message_type == proto::MsgType::AudioOnlyResponse && frame.event == kEventAudio) {
    // Empty audio frames count neither for first_byte nor for any_audio, so a session made up of
    // them still ends in the "no audio" error.
    if (frame.payload.empty()) return Next::Continue;
    if (!tm.first_byte) tm.first_byte = millis(st.t0, st.clock());
    st.any_audio = true;
    TtsChunk chunk{pcm16_samples(frame.payload), kSampleRate};
    if (tx.try_send(TtsItem{std::in_place_type<TtsChunk>, std::move(chunk)}) != rt::SendResult::Ok) {
      // Nobody listens any more; the session's remaining frames would leak into the next one.
      slot.reset();
      return Next::Done;
    }
    return Next::Continue;
  }
  if (frame.message_type == proto::MsgType::ServerError) {
    // A server error costs the connection, unlike a SessionFailed event, after which it stays
    // cached.
    slot.reset();
    const auto [code, text] = proto::server_error_message(frame);
    send_error(tx, OvError::other(fmt::format("doubao tts error {}: {}", code, text)));
    return Next::Done;
  }
  if (frame.message_type != proto::MsgType::FullServerResponse || !frame.event) return Next::Continue;
  switch (*frame.event) {
    case kEventSessionFinished: {
      const TimePoint now = st.clock();
      // The session has ended in order, so the connection stays in the slot and its idle time
      // starts again from now.
      slot->last_used = now;
      tm.total = millis(st.t0, now);
      diagnostics::info("doubao_tts",
                        "tts[{}] done chars={} lock_wait={}ms ws_ready={}ms(reused={}) session_started={}ms "
                        "task_sent={}ms first_byte={}ms total={}ms",
                        st.tag, st.chars, tm.lock_wait, tm.ws_ready, st.reused, tm.session_started, tm.task_sent,
                        tm.first_byte ? std::to_string(*tm.first_byte) : std::string("-"), tm.total);
      // Without this, a session that finished normally but carried no audio would look to the
      // listener like a successful, empty stream. The connection is still kept.
      if (!st.any_audio) {
        send_error(tx, OvError::other(fmt::format(
                           "doubao tts: voice '{}' returned no audio ({} chars, server ended session in {}ms). "
                           "Most likely the voice doesn't support the text's language — e.g. `en_*` voices can't "
                           "synthesise Chinese. Check that voice matches the speaker's 'I speak' language.",
                           req.voice, st.chars, tm.total)));
      }
      return Next::Done;
    }
    case kEventSessionFailed:
      // The slot stays filled and last_used keeps its earlier value, so the next idle check counts
      // from before this session.
      send_error(tx, OvError::other("doubao tts: session failed: " + truncate(frame.payload)));
      return Next::Done;
    case kEventConnectionFailed:
      slot.reset();
      send_error(tx, OvError::other("doubao tts: connection failed: " + truncate(frame.payload)));
      return Next::Done;
    default:
      return Next::Continue;
  }
}

// Step 4: the session's replies until it ends.
rt::Task<void> receive_session(Slot& slot, const Request& req, rt::Sender<TtsItem>& tx, StreamState& st,
                               const Limits& limits) {
  for (;;) {
    // The deadline is renewed for each message, so limits.audio bounds the gap between messages
    // and not the session: with a limit of 5 s, replies every 4 s could go on for any length of
    // time.
    auto received = co_await rt::attempt(next_message(slot->conn, tx, std::chrono::steady_clock::now() + limits.audio));
    if (received.error) {
      // Emptied for every kind of failure here, since a timeout or a departed listener cancels the
      // pending read and makes the connection unusable too.
      slot.reset();
      if (rt::holds<TimedOut>(received.error)) {
        send_error(tx, OvError::other("doubao tts: timed out waiting for audio"));
      } else if (!rt::holds<ListenerGone>(received.error)) {
        send_error(tx, OvError::other("doubao tts: ws recv: " + rt::describe(received.error)));
      }
      co_return;
    }
    WsMessage& msg = *received.value;
    if (msg.kind == WsMessage::Kind::Close) {
      slot.reset();
      send_error(tx, OvError::other("doubao tts: ws closed before SessionFinished"));
      co_return;
    }
    if (msg.kind != WsMessage::Kind::Binary || msg.data.size() < 4) continue;

    proto::DecodedFrame frame;
    try {
      frame = proto::decode_frame(bytes_of(msg.data));
    } catch (const OvError& e) {
      // The rest of this session is still on its way, so the connection goes too; otherwise the
      // next session would read those frames.
      slot.reset();
      send_error(tx, e);
      co_return;
    }
    if (on_frame(frame, slot, req, tx, st) == Next::Done) co_return;
  }
}

// One synthesis: the whole life of one stream. Runs on the provider's strand.
rt::Task<void> run_stream(std::shared_ptr<DoubaoTts::Shared> sh, Request req, rt::Sender<TtsItem> tx) {
  // t0 is taken before the lock is requested, so the logged times include waiting for earlier
  // syntheses. The tag tells concurrent streams apart in the log.
  StreamState st{.clock = sh->clock,
                 .t0 = sh->clock(),
                 .tag = text::new_uuid_simple().substr(0, 8),
                 .chars = text::utf8::char_count(req.text),
                 .reused = false,
                 .any_audio = false,
                 .tm = {}};

  // The guard lives until the coroutine returns, and slot is a reference into what it protects.
  // Releasing it earlier would let another stream use the connection in mid-session.
  auto guard = co_await sh->cache.lock();
  auto& slot = *guard;
  st.tm.lock_wait = millis(st.t0, st.clock());
  // Dropped while it waited its turn: no session was asked for, so the cached connection is
  // neither touched nor lost to a session abandoned half-way.
  if (tx.is_closed()) co_return;

  co_await drop_idle_connection(slot, st.clock);
  // Read after the idle check, so a connection that was just closed for idling is reported as not
  // reused and a new one is opened.
  st.reused = slot.has_value();
  if (!st.reused && !co_await open_into(*sh, slot, tx, st.clock)) co_return;
  st.tm.ws_ready = millis(st.t0, st.clock());

  const std::string session_id = text::new_uuid_simple();
  if (!co_await start_session(slot, req, session_id, tx, st, sh->limits)) co_return;
  co_await receive_session(slot, req, tx, st, sh->limits);
}

}  // namespace

std::string default_endpoint() {
  const char* env = std::getenv("OV_DOUBAO_SPEECH_BASE");
  // An unset and an empty variable both fall back to the built-in base. Trailing slashes are then
  // removed, so that joining the path does not double them.
  std::string base = env && *env ? env : OV_DOUBAO_SPEECH_BASE;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/v3/tts/bidirection";
}

std::int32_t speech_rate(float speed) {
  const float raw = (speed - 1.0f) * 100.0f;
  // NaN has to be caught first: clamp would pass it on, and converting it to an integer is
  // undefined.
  if (std::isnan(raw)) return 0;
  const float rounded = std::round(raw);
  // Clamped while still a float, so infinities and huge speeds convert cleanly. Speed 1.25 gives
  // 25, 2.0 gives 100 and is cut to 50, and 0.3 gives -70 and is raised to -50.
  return static_cast<std::int32_t>(std::clamp(rounded, -50.0f, 50.0f));
}

std::string truncate(std::string_view payload) {
  std::string text = text::utf8::to_lossy(payload);
  if (text.size() <= kPreviewBytes) return text;
  // The cut moves back while it points at a UTF-8 continuation byte, so no character is split: one
  // occupying bytes 299 to 301 is dropped whole and the cut lands at 299. The ellipsis is added on
  // top of the limit.
  std::size_t cut = kPreviewBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "…";
  return text;
}

std::string truncate(std::span<const std::uint8_t> payload) {
  return truncate(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

std::string start_session_json(const std::string& voice, std::int32_t rate, const std::string& session_id) {
  nlohmann::json j;
  j["event"] = kEventStartSession;
  j["namespace"] = "BidirectionalTTS";
  // The additions field is a string that itself contains JSON, not a nested object.
  j["req_params"]["additions"] = R"({"post_process":{"pitch":0}})";
  j["req_params"]["audio_params"]["format"] = "pcm";
  j["req_params"]["audio_params"]["loudness_rate"] = 0;
  j["req_params"]["audio_params"]["sample_rate"] = kSampleRate;
  j["req_params"]["audio_params"]["speech_rate"] = rate;
  j["req_params"]["speaker"] = voice;
  // Left empty because the text follows in the TaskRequest, once the service has confirmed the
  // session.
  j["req_params"]["text"] = "";
  j["user"]["uid"] = "orvenna-" + session_id.substr(0, 8);
  return j.dump();
}

std::string task_request_json(const std::string& voice, const std::string& text, const std::string& session_id) {
  nlohmann::json j;
  j["event"] = kEventTaskRequest;
  j["namespace"] = "BidirectionalTTS";
  // Speech and loudness rate are not repeated here; they are given once, in the StartSession
  // request.
  j["req_params"]["additions"] = "{}";
  j["req_params"]["audio_params"]["format"] = "pcm";
  j["req_params"]["audio_params"]["sample_rate"] = kSampleRate;
  j["req_params"]["speaker"] = voice;
  j["req_params"]["text"] = text;
  j["user"]["uid"] = "orvenna-" + session_id.substr(0, 8);
  // dump throws a json exception if the voice or text is not valid UTF-8. start_session catches
  // it, drops the opened session's connection and sends the listener a JsonError.
  return j.dump();
}

namespace {

rt::Task<WsConnection> open_connection(std::shared_ptr<const DoubaoTtsClient> client, const rt::Sender<TtsItem>* tx) {
  const std::string connect_id = text::new_uuid();
  if (auto parsed = boost::urls::parse_uri(client->endpoint); !parsed) {
    throw OvError::other("doubao tts: bad endpoint url: " + parsed.error().message());
  }
  WsRequest request{client->endpoint, {}};
  // Checked before connecting, so a stray line break in a setting is reported by the field's name
  // without printing its value.
  check_header_value(client->app_id, "app id");
  check_header_value(client->access_token, "access token");
  check_header_value(client->resource_id, "resource id");
  check_header_value(connect_id, "connect id");
  request.headers = {{"X-Api-App-Key", client->app_id},
                     {"X-Api-Access-Key", client->access_token},
                     {"X-Api-Resource-Id", client->resource_id},
                     {"X-Api-Connect-Id", connect_id}};

  std::optional<WsConnection> conn;
  std::optional<OvError> failure;
  try {
    auto opened = co_await connect_ws(std::move(request));
    // Only the connection is kept from the pair that connect_ws returns.
    conn.emplace(std::move(opened.first));
  } catch (const OvError& e) {
    failure = OvError::other(std::string("doubao tts: ws connect: ") + e.what());
  }
  if (failure) throw *failure;

  co_await send_frame(*conn, proto::encode_connection_event_frame(), "StartConnection");
  // No deadline is passed, since open_within already times the connect and the handshake together
  // for a stream.
  co_await await_event(*conn, Wait::Handshake, tx);
  co_return std::move(*conn);
}

}  // namespace

rt::Task<WsConnection> open_and_start_connection(std::shared_ptr<const DoubaoTtsClient> client) {
  // Takes the same path as a stream but with no listener. The connection belongs to the caller and
  // does not enter a provider's cache, and failures are thrown.
  co_return co_await open_connection(std::move(client), nullptr);
}

DoubaoTts::DoubaoTts(std::shared_ptr<const DoubaoTtsClient> client, Clock clock, Limits limits)
    : shared_(std::make_shared<Shared>(std::move(client), std::move(clock), limits)) {}

rt::Task<provider::TtsStream> DoubaoTts::synthesize(std::string text, std::string voice, float speed) {
  std::string chosen = text::utf8::trim_if(voice, text::utf8::is_white_space).empty() ? shared_->client->default_voice
                                                                                      : std::move(voice);
  // Reached with a blank voice only if the default is blank as well. This is thrown to the caller
  // directly, before a channel or task exists.
  if (text::utf8::trim_if(chosen, text::utf8::is_white_space).empty()) {
    throw OvError::other("Doubao TTS voice is empty (set it in Settings)");
  }
  // Unbounded, so on_frame can pass audio on without waiting for a slow listener; unread chunks
  // pile up in memory instead.
  auto [tx, rx] = rt::unbounded_channel<TtsItem>();
  Request req{std::move(text), std::move(chosen), speech_rate(speed)};
  boost::asio::co_spawn(shared_->strand, run_stream(shared_, std::move(req), std::move(tx)), [](std::exception_ptr e) {
    // Exceptions that escape run_stream are just logged, so failures the listener should hear
    // about must be sent as items inside it. Cancellation is not logged.
    if (e && !rt::is_cancellation(e)) {
      diagnostics::error("doubao_tts", "synthesis task failed: {}", rt::describe(e));
    }
  });
  co_return std::move(rx);
}

}  // namespace pipeline::providers::doubao_tts
