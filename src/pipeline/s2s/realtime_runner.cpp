/*
 * Runs a live translation session as a loop of WebSocket connections, each driven by a protocol
 * object. run_session_loop awaits one connection at a time and reads its result: no value ends the
 * session, an error text leads to a pause and a reconnect. Within run_connection, read_loop feeds
 * server messages into a channel while the main loop alternates between that channel and the audio
 * queue, so rows, protocol and SpeechOut are touched from one coroutine. Received speech is
 * decoded, has its silences shortened, is kept for the caption row and is then downsampled into
 * the clip.
 */
#include "pipeline/s2s/realtime_runner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <limits>
#include <utility>
#include <variant>

#include "diagnostics/log.hpp"
#include "error/ov_error.hpp"
#include "net/base64.hpp"
#include "rt/attempt.hpp"
#include "rt/channel.hpp"
#include "rt/select.hpp"
#include "text/debug_quoted.hpp"

namespace pipeline::s2s {

namespace {

using namespace std::chrono_literals;

std::string where_text(const std::source_location& where) {
  return fmt::format("{}:{}", std::filesystem::path(where.file_name()).filename().string(), where.line());
}

std::string close_frame_text(const std::optional<WsCloseFrame>& frame) {
  if (!frame) return "None";
  return fmt::format("Some(CloseFrame {{ code: {}, reason: {} }})", frame->code, text::debug_quoted(frame->reason));
}

// Ends the transport when the connection is left in any way, so the reader's pending read fails
// and the reader (which shares the connection) ends by itself.
struct AbortOnExit {
  // Shared with the reader, which may still be inside a read when the connection function returns.
  std::shared_ptr<WsConnection> conn;
  ~AbortOnExit() {
    if (conn) conn->abort();
  }
};

}  // namespace

// With stale errors in quick succession the waits run 0, 1, 2, 4, 4 seconds: count 1 gives a wait
// of 1 and a new count of 2, while count 3 already gives 4. The window is measured from the latest
// stale error, not from the first.
StaleBackoff next_stale_backoff(Instant now, std::optional<Instant> last_stale, std::uint8_t count,
                                std::chrono::milliseconds reset) {
  if (!last_stale || now - *last_stale >= reset) return {0, 1};
  // The count stops at its maximum; wrapping round to 0 would bring the wait back to 0 seconds.
  const std::uint8_t next = count == std::numeric_limits<std::uint8_t>::max() ? count : count + 1;
  return {count < 3 ? count : 4u, next};
}

std::string pcm16_base64(std::span<const float> samples) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(samples.size() * 2);
  for (float x : samples) {
    // NaN becomes silence rather than an undefined conversion.
    const float limited = std::isnan(x) ? 0.0f : std::clamp(x, -1.0f, 1.0f);
    // The cast drops the fraction: 0.5 gives 16383.5, then 16383, stored as the bytes ff 3f. An
    // input of -1 gives -32767, so -32768 is not produced.
    const auto v = static_cast<std::int32_t>(limited * 32767.0f);
    const auto s = static_cast<std::int16_t>(std::clamp(v, -32768, 32767));
    // Split as unsigned, so that the shift below yields the plain high byte for negative samples
    // too.
    const auto u = static_cast<std::uint16_t>(s);
    bytes.push_back(static_cast<std::uint8_t>(u & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return net::base64_encode(bytes);
}

std::vector<float> pcm16_samples(std::span<const std::uint8_t> bytes) {
  std::vector<float> out;
  out.reserve(bytes.size() / 2);
  // Testing i + 1 avoids subtracting from an unsigned size, which would wrap for empty input, and
  // leaves out an odd last byte.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // The low byte comes first: 00 80 becomes 0x8000, read as signed -32768, which the division
    // below turns into exactly -1.0.
    const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8)));
    out.push_back(static_cast<float>(v) / 32768.0f);
  }
  return out;
}

// Works from the wording of the parser's exception. The result carries the text's length but not
// its content, so service messages stay out of the log line.
std::string json_decode_detail(std::string_view text, const std::exception& error) {
  const std::string_view what = error.what();
  std::string_view category = "Data";
  // Tested first because the parser's message for truncated input also contains "parse error" and
  // would otherwise be reported as Syntax.
  if (what.find("unexpected end of input") != std::string_view::npos) {
    category = "Eof";
  } else if (what.find("parse error") != std::string_view::npos) {
    category = "Syntax";
  }
  unsigned line = 0, column = 0;
  if (auto at = what.find("at line "); at != std::string_view::npos) {
    // sscanf needs a terminated string, which a view does not promise, hence the copy.
    const std::string tail(what.substr(at));
    // If just one number can be read, both are set back to 0 rather than reporting half a
    // position.
    if (std::sscanf(tail.c_str(), "at line %u, column %u", &line, &column) != 2) line = column = 0;
  }
  return fmt::format("category={} line={} column={} bytes={}", category, line, column, text.size());
}

// `where` defaults to the caller's position, so the line names the place that received the bad
// text.
void warn_json_decode(std::string_view text, const std::exception& error, std::source_location where) {
  diagnostics::warn("realtime", "JSON response decode failed at {}: {}", where_text(where),
                    json_decode_detail(text, error));
}

rt::Task<void> run_session_loop(const SessionLoop& loop, CaptionRows& rows, live_audio::Receiver& input,
                                const RunningFlag& running, orchestrator::Direction direction,
                                const RealtimeTiming& timing, ConnectionFn connection) {
  const auto dir = orchestrator::debug_name(direction);
  std::optional<Instant> last_stale;
  std::uint8_t stale_count = 0;
  while (running->load(std::memory_order_acquire)) {
    const ConnectionResult result = co_await connection(rows);
    if (!result) break;
    const std::string& error = *result;
    // Before the flag: a fault that stops the bridge must be acted on even while the bridge stops.
    if (loop.is_terminal && loop.is_terminal(error)) break;
    if (!running->load(std::memory_order_acquire)) break;
    const bool stale = error == kStaleInput;
    // A stale error goes on even with a closed queue, because run_connection has put the chunk it
    // held back into it. After other errors a closed queue has no new audio to wait for, so the
    // rest is logged and the task ends.
    if (!stale && input.is_closed()) {
      rows.warn_input_gap();
      rows.log_discarded_input(input, "closed_after_error");
      break;
    }
    // Errors other than stale input wait one second each time, without growing.
    std::uint32_t wait = 1;
    if (stale) {
      const Instant now = timing.read_now();
      const auto step = next_stale_backoff(now, last_stale, stale_count, timing.stale_reset);
      wait = step.wait_seconds;
      stale_count = step.count;
      last_stale = now;
    }
    diagnostics::warn("s2s", "{} {} error ({}) — reconnecting in {}s", dir, loop.kind, error, wait);
    rows.reset_after_disconnect();
    if (!stale) {
      rows.log_discarded_input(input, "reconnect");
      // Tells the next connection that this gap is already shown, so samples dropped during the
      // pause do not cause a second warning. On a stale error run_connection has set the flag and
      // warned itself.
      rows.set_gap_flag(true);
      rows.warn_input_gap();
    }
    if (wait == 0) continue;
    const auto pause = timing.backoff_second * wait;
    try {
      // The limit is 100 ms longer than the sleep, so normally the sleep ends first; the guard is
      // there to cut the pause short when the running flag clears.
      co_await live_audio::guarded(*running, pause + 100ms, rt::sleep(pause));
    } catch (const OvError&) {
      // Stopped or timed out: the loop's own check decides.
    }
  }
  if (rows.has_text()) rows.close_row();
  diagnostics::info("s2s", "{} {} {} finished", dir, loop.kind, rows.segment_id());
}

bool SpeechOut::play_base64(std::string_view b64, std::source_location where) {
  auto bytes = net::base64_decode(b64);
  if (!bytes) {
    diagnostics::warn("realtime", "audio base64 decode failed at {}: bytes={}", where_text(where), b64.size());
    return false;
  }
  // An odd number of decoded bytes loses its last one, since each chunk is converted on its own.
  play(pcm16_samples(*bytes));
  return true;
}

// The row keeps the speech as it was before downsampling, with quiet stretches already shortened,
// while the clip gets it at the output rate.
void SpeechOut::play(std::vector<float> samples) {
  const auto kept = play_only(samples);
  if (!kept.empty()) ctx_.rows.push_row_audio(kept);
}

// The collapser runs first, so the row and the clip are shortened alike. The return value is what
// the collapser kept, not what the clip received.
std::vector<float> SpeechOut::play_only(std::span<const float> samples) {
  auto kept = collapser_.process(samples);
  if (kept.empty() || !down_) return kept;
  std::vector<float> out;
  try {
    out = down_->process(kept);
  } catch (const std::exception& e) {
    diagnostics::warn("s2s", "downsample failed: {}", e.what());
    // The chunk is lost to the clip, but the caller still gets it for the row.
    return kept;
  }
  send(std::move(out));
  return kept;
}

void SpeechOut::finish() {
  if (!down_) return;
  auto last = std::move(*down_).finish();
  // Dropping the spent downsampler makes a second finish() do nothing; samples played afterwards
  // would no longer reach the clip.
  down_.reset();
  send(std::move(last));
}

void SpeechOut::send(std::vector<float> out) {
  // A downsampler may return nothing while it fills a block; such calls are not counted as
  // received audio.
  if (out.empty() || !ctx_.clip) return;
  diag_.received_audio();
  ctx_.clip->send(std::move(out));
}

// Failures come back as text in the variant instead of as exceptions, each with a prefix for the
// step that failed. The connect and send steps have their own time limits and also watch the
// running flag.
rt::Task<RealtimeProtocol::Opened> RealtimeProtocol::open(ConnectionContext& ctx, live_audio::Diagnostics& diag) {
  const auto& timing = ctx.timing;
  const std::atomic<bool>& running = *ctx.running;
  WsRequest req;
  try {
    req = request();
  } catch (const OvError& e) {
    co_return Opened(std::string(e.what()));
  }

  auto opened = co_await rt::attempt(diag.io("connect", running, timing.connect_limit, connect_ws(std::move(req))));
  if (opened.error) co_return Opened(fmt::format("connect: {}", rt::describe(opened.error)));
  auto conn = std::make_shared<WsConnection>(std::move(opened.value->first));
  const auto setup =
      co_await rt::attempt(diag.io("send", running, timing.send_limit, conn->send_text(setup_message())));
  if (setup.error) {
    // The caller's AbortOnExit does not exist yet at this point, so the transport has to be ended
    // here.
    conn->abort();
    co_return Opened(fmt::format("{}: {}", setup_error(), rt::describe(setup.error)));
  }
  diagnostics::info("s2s", "{} {} session connected (→ {})", orchestrator::debug_name(ctx.direction), name(),
                    ctx.target_language);
  co_return Opened(std::move(conn));
}

// Opens the connection, starts its reader, then loops until the flag clears, the protocol is done,
// a deadline passes or an item ends it. Leaving with `result` unset means success and stops the
// session loop; a text asks for a retry.
rt::Task<ConnectionResult> run_connection(ConnectionContext& ctx, RealtimeProtocol& protocol) {
  const auto& timing = ctx.timing;
  const std::atomic<bool>& running = *ctx.running;
  const auto dir = orchestrator::debug_name(ctx.direction);
  live_audio::Diagnostics diag(dir, protocol.label(), ctx.input.shared());

  auto opened = co_await protocol.open(ctx, diag);
  if (auto* error = std::get_if<std::string>(&opened)) co_return std::move(*error);
  auto conn = std::get<std::shared_ptr<WsConnection>>(std::move(opened));
  // Placed right after opening, so the early return below ends the transport as well.
  AbortOnExit abort_on_exit{conn};

  std::optional<resample::StreamResampler> down;
  try {
    // Without a clip there is nothing to play, so no downsampler is made and SpeechOut just
    // returns or records the speech.
    if (ctx.clip) down.emplace(resample::StreamResampler::with_block(CaptionRows::kSpeechRate, ctx.output_rate, 1024));
    protocol.create_resamplers();
  } catch (const std::exception& e) {
    co_return fmt::format("resampler: {}", e.what());
  }
  SpeechOut speech(ctx, diag, std::move(down));
  ctx.input.prepare_connection();

  auto [reader_tx, messages] = rt::channel<ReadItem>(16);
  // Runs detached with its own share of the connection; nothing awaits it, and it ends through a
  // failed read or a refused send.
  boost::asio::co_spawn(conn->executor(), read_loop(conn, std::move(reader_tx)), boost::asio::detached);

  // Sends one message as a timed "send" step; the error text, or none.
  const bool binary = protocol.binary();
  // The lambda is a coroutine that reads its captures after suspending, so `send` and the locals
  // it refers to must outlive each returned task. Callers await it at once.
  auto send = [&](std::string message) -> rt::Task<std::optional<std::string>> {
    // No conditional expression of two awaitables: g++ 12 mis-handles it inside a coroutine.
    rt::Task<void> step;
    if (binary) {
      step = conn->send_binary(std::move(message));
    } else {
      step = conn->send_text(std::move(message));
    }
    const auto sent = co_await rt::attempt(diag.io("send", running, timing.send_limit, std::move(step)));
    if (sent.error) co_return rt::describe(sent.error);
    co_return std::nullopt;
  };

  bool input_ended = false;
  // Set when the input ends; until then a connection has no time limit here.
  std::optional<Instant> tail_deadline;
  // Starting at the present time makes the first pass write a report.
  Instant next_report = timing.read_now();
  std::size_t turn = 0;
  ConnectionResult result;

  for (;;) {
    if (!running.load(std::memory_order_acquire)) break;
    const Instant now = timing.read_now();
    if (protocol.done(now)) break;
    if (now >= next_report) {
      diag.report();
      // A late report delays the next one instead of bunching them.
      next_report = now + timing.report_every;
    }
    // The result stays unset, so a service that does not finish in time costs the missing tail but
    // causes no reconnect.
    if (tail_deadline && now >= *tail_deadline) {
      diag.report();
      diagnostics::warn("realtime", "{} session={} tail deadline reached; translation may be incomplete", dir,
                        ctx.rows.segment_id());
      break;
    }

    // One item per pass, the first source to look at alternating, so a flood of frames cannot
    // starve the input (or the reverse) and every pass sees the flag and the deadlines.
    bool took = false;
    bool finished = false;
    for (int k = 0; k < 2 && !took; ++k) {
      // On turn 0 the queue is tried first and the messages second; on turn 1 it is the other way
      // round. The second source is tried only if the first gave nothing.
      const bool input_first = (turn + k) % 2 == 0;
      if (input_first) {
        if (input_ended) continue;
        auto next = ctx.input.try_recv();
        if (auto* chunk = std::get_if<live_audio::ReceivedChunk>(&next)) {
          took = true;
          const std::uint64_t dropped = chunk->dropped;
          diag.max_input_age_ms = std::max(diag.max_input_age_ms, chunk->age_ms);
          diag.dropped_input_samples += dropped;
          if (dropped > 0)
            diagnostics::warn("realtime", "{} dropped_input_ms={} age_ms={}", diag.context,
                              live_audio::samples_to_ms(dropped), chunk->age_ms);
          // Samples lost before this connection took any audio are accepted, since the session can
          // start late. A loss in mid-session means the input has fallen behind, and the
          // connection is given up.
          const bool stale = dropped > 0 && diag.input_samples != 0;
          const bool gap_shown = ctx.rows.take_gap_flag();
          if (stale) {
            ctx.rows.set_gap_flag(true);
            ctx.rows.warn_input_gap();
            // The chunk has not been sent, so it goes back for the next connection, with its
            // original queue time so that its age still counts from there.
            ctx.input.return_audio(live_audio::Chunk{std::move(chunk->samples), chunk->queued_at});
            result = std::string(kStaleInput);
            finished = true;
            // Leaves the inner loop only; `finished` ends the outer one after the turn is counted.
            break;
          }
          // 32000 samples are 2 seconds at 16 kHz. Shorter losses at the start are only logged,
          // and a gap the rows already show is not announced twice.
          if (dropped >= 32000 && ctx.direction == orchestrator::Direction::Outgoing && !gap_shown)
            ctx.rows.warn_input_gap();
          diag.input_samples += chunk->samples.size();
          std::optional<RealtimeProtocol::Audio> audio;
          try {
            audio = protocol.audio_message(chunk->samples, chunk->age_ms);
          } catch (const OvError& e) {
            result = std::string(e.what());
            finished = true;
            break;
          }
          // No message means the protocol is still gathering audio. The pass still counts as
          // having taken an item, so the next one follows without a wait.
          if (audio) {
            if (auto failed = co_await send(std::move(audio->message))) {
              result = fmt::format("send audio: {}", *failed);
              finished = true;
              break;
            }
            diag.note_sent(audio->samples_16k);
          }
        } else if (std::get<live_audio::Receiver::TryEnd>(next) == live_audio::Receiver::TryEnd::Ended) {
          took = true;
          // Samples that were dropped with no later chunk to report them are collected here, once
          // the queue has ended.
          const std::uint64_t discarded_ms = live_audio::samples_to_ms(ctx.input.take_dropped());
          if (discarded_ms >= 1) {
            if (!ctx.rows.take_gap_flag()) ctx.rows.warn_input_gap();
            diagnostics::warn("realtime", "{} session={} reason={} discarded_input_ms={}", dir, ctx.rows.segment_id(),
                              "closed_expired", discarded_ms);
          }
          const Instant ended_at = timing.read_now();
          // Counted from before the end messages are sent, so slow sends use up part of the tail,
          // 8 seconds by default.
          tail_deadline = ended_at + timing.tail;
          input_ended = true;
          for (auto& message : protocol.end_messages(ended_at)) {
            if (co_await send(std::move(message))) {
              // The service cannot be told; what it already has may still come back, but the
              // connection is over either way.
              if (running.load(std::memory_order_acquire)) ctx.rows.warn_input_gap();
              finished = true;
              break;
            }
          }
          if (finished) break;
        }
      } else {
        auto item = messages.try_recv();
        if (!item) continue;
        took = true;
        if (!item->message) {
          // After the input has ended, a closed or broken stream is a normal finish and leaves the
          // result unset.
          if (!input_ended)
            result = item->error ? fmt::format("ws recv: {}", *item->error) : std::string("server closed mid-stream");
          finished = true;
          break;
        }
        diag.note_message();
        const WsMessage& message = *item->message;
        if (message.kind == WsMessage::Kind::Close) {
          // A protocol may settle the close itself: Error or Success ends the loop, Continue
          // swallows the frame without a log line.
          if (auto outcome = protocol.on_close(message.close)) {
            if (outcome->kind == MessageOutcome::Kind::Error) result = outcome->error;
            if (outcome->kind != MessageOutcome::Kind::Continue) {
              finished = true;
              break;
            }
            continue;
          }
          diagnostics::warn("s2s", "{} {} close frame: {}", dir, protocol.name(), close_frame_text(message.close));
          // The reader sends an empty item after a close frame, and that item is what ends the
          // loop.
          continue;
        }
        const auto outcome = protocol.on_message(message, input_ended, speech);
        if (outcome.kind == MessageOutcome::Kind::Success) {
          finished = true;
          break;
        }
        if (outcome.kind == MessageOutcome::Kind::Error) {
          result = outcome.error;
          finished = true;
          break;
        }
      }
    }
    ++turn;
    if (finished) break;
    // Waits only when both sources were empty, so a backlog is worked off without pauses.
    if (took) continue;

    std::vector<rt::Task<void>> waits;
    // The tick bounds the wait, so the flag, the deadlines and the protocol's done() are checked
    // even when nothing arrives.
    waits.push_back(rt::sleep(timing.tick));
    waits.push_back(messages.ready());
    if (!input_ended) waits.push_back(ctx.input.ready());
    co_await rt::select(std::move(waits));
  }

  // The loop is left by break rather than by returning, so the downsampler's remaining speech
  // reaches the clip after errors too, and on_loop_end runs.
  speech.finish();
  protocol.on_loop_end();
  co_return result;
}

// Passes on each message in order, then one last item: an empty one after a close frame, or one
// with the error text when a read throws.
rt::Task<void> read_loop(std::shared_ptr<WsConnection> conn, rt::Sender<ReadItem> out) {
  for (;;) {
    ReadItem item;
    try {
      item.message = co_await conn->read();
    } catch (const std::exception& e) {
      item.error = e.what();
    }
    // Worked out before the item is moved into the channel, since its message must not be looked
    // at afterwards.
    const bool closed = item.message && item.message->kind == WsMessage::Kind::Close;
    const bool last = closed || !item.message;
    // A refused send means nobody is receiving any more, so the reader stops without reading on.
    if (!co_await out.send(std::move(item))) co_return;
    if (last) {
      // After the peer's close the stream is over, even if the transport lingers.
      if (closed) co_await out.send(ReadItem{});
      co_return;
    }
  }
}

}  // namespace pipeline::s2s
