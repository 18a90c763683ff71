#include "pipeline/captions/soniox_captions.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <utility>
#include <variant>
#include <vector>

#include "diagnostics/log.hpp"
#include "error/ov_error.hpp"
#include "pipeline/captions/soniox_reconnect.hpp"
#include "pipeline/captions/soniox_rows.hpp"
#include "pipeline/live_audio/diagnostics.hpp"
#include "pipeline/live_audio/guarded.hpp"
#include "pipeline/providers/soniox_proto.hpp"
#include "pipeline/s2s/realtime_runner.hpp"
#include "pipeline/ws/connect_ws.hpp"
#include "rt/channel.hpp"
#include "rt/select.hpp"

#ifndef OV_SONIOX_BASE
#define OV_SONIOX_BASE "wss://stt-rt.soniox.com"
#endif

namespace pipeline::captions {

namespace {

using namespace std::chrono_literals;
namespace soniox = providers::soniox;
using Instant = std::chrono::steady_clock::time_point;

constexpr std::string_view kDirection = "Incoming";

// The text of a failed step; a cancellation of the task is passed on, never turned into an error.
std::string failure_text(const std::exception_ptr& e) {
  if (rt::is_cancellation(e)) std::rethrow_exception(e);
  return rt::describe(e);
}

// What the reader hands the connection: a message, the end of the stream, or a receive error.
struct ReadItem {
  std::optional<WsMessage> message;
  std::optional<std::string> error;  // neither: the stream has ended
};

// A read cannot be cancelled and resumed, so one reader owns the receiving side and the loop
// races the channel's readiness instead of a read.
rt::Task<void> read_loop(std::shared_ptr<WsConnection> conn, rt::Sender<ReadItem> out) {
  for (;;) {
    ReadItem item;
    try {
      item.message = co_await conn->read();
    } catch (const std::exception& e) {
      item.error = e.what();
    }
    const bool last = !item.message || item.message->kind == WsMessage::Kind::Close;
    if (!co_await out.send(std::move(item)) || last) co_return;
  }
}

// Ends the transport however the connection is left, so the reader's pending read fails and the
// reader ends by itself.
struct AbortOnExit {
  std::shared_ptr<WsConnection> conn;
  ~AbortOnExit() {
    if (conn) conn->abort();
  }
};

// How a step of the loop left the connection: go on, or end with this result.
using Step = std::optional<SonioxResult>;
const Step kGoOn = std::nullopt;
Step succeed() { return SonioxResult{}; }
Step fail(std::string text) { return SonioxResult{std::move(text)}; }

}  // namespace

std::string soniox_base() {
  const char* env = std::getenv("OV_SONIOX_BASE");
  return env && *env ? env : OV_SONIOX_BASE;
}

std::string soniox_url() { return soniox_base() + "/transcribe-websocket"; }

rt::Task<SonioxResult> run_soniox_once(const std::string& api_key, const std::string& source_language,
                                       const std::string& target_language, live_audio::Receiver& input,
                                       s2s::CaptionRows& rows, const RunningFlag& running, const SonioxTiming& timing) {
  const std::atomic<bool>& run = *running;
  live_audio::Diagnostics diag(kDirection, "soniox", input.shared());

  std::shared_ptr<WsConnection> conn;
  {
    std::exception_ptr failed;
    try {
      auto opened = co_await diag.io("connect", run, timing.connect_limit, connect_ws(soniox_url()));
      conn = std::make_shared<WsConnection>(std::move(opened.first));
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) co_return fmt::format("connect: {}", failure_text(failed));
  }
  AbortOnExit abort_on_exit{conn};

  // Sends one frame as a timed "send" step; the error text, or none.
  auto send = [&](bool binary, std::string data) -> rt::Task<std::optional<std::string>> {
    std::exception_ptr failed;
    try {
      auto step = binary ? conn->send_binary(std::move(data)) : conn->send_text(std::move(data));
      co_await diag.io("send", run, timing.send_limit, std::move(step));
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) co_return failure_text(failed);
    co_return std::nullopt;
  };

  if (auto failed = co_await send(false, soniox::first_message(api_key, source_language, target_language)))
    co_return fmt::format("send config: {}", *failed);
  diagnostics::info("captions", "soniox caption session connected ({} → {})", source_language, target_language);

  std::string buffer;
  buffer.reserve(2 * soniox::kFrameBytes);
  std::uint64_t sent_samples = 0;
  RowText source;
  RowText translated;
  std::optional<Instant> row_end_mark;
  bool input_closed = false;
  std::optional<Instant> tail_deadline;
  input.prepare_connection();

  auto [reader_tx, messages] = rt::channel<ReadItem>(16);
  boost::asio::co_spawn(conn->executor(), read_loop(conn, std::move(reader_tx)), boost::asio::detached);

  // One audio chunk: stale input ends the connection, anything else is framed and sent.
  auto on_chunk = [&](live_audio::ReceivedChunk chunk) -> rt::Task<Step> {
    diag.note_chunk(chunk);
    const std::uint64_t dropped = chunk.dropped;
    if (dropped > 0)
      diagnostics::warn("realtime", "{} dropped_input_ms={} age_ms={}", diag.context,
                        live_audio::samples_to_ms(dropped), chunk.age_ms);
    (void)rows.take_gap_flag();
    if (dropped > 0 && sent_samples > 0) {
      rows.set_gap_flag(true);
      rows.warn_input_gap();
      // The next connection starts with this chunk.
      input.return_audio(live_audio::Chunk{std::move(chunk.samples), chunk.queued_at});
      co_return fail(std::string(s2s::kStaleInput));
    }
    sent_samples += chunk.samples.size();
    soniox::append_pcm16(buffer, chunk.samples);
    while (auto frame = soniox::take_frame(buffer)) {
      if (auto failed = co_await send(true, std::move(*frame))) co_return fail(fmt::format("send audio: {}", *failed));
      diag.note_sent(soniox::kFrameBytes / 2);
    }
    co_return kGoOn;
  };

  // The end of the input: the rest of the audio and the empty frame that asks the service to finish.
  auto on_input_end = [&]() -> rt::Task<Step> {
    const std::uint64_t discarded_ms = live_audio::samples_to_ms(input.take_dropped());
    if (discarded_ms >= 1) {
      if (!rows.take_gap_flag()) rows.warn_input_gap();
      diagnostics::warn("realtime", "{} session={} reason={} discarded_input_ms={}", kDirection, rows.segment_id(),
                        "closed_expired", discarded_ms);
    }
    tail_deadline = timing.read_now() + timing.tail;
    input_closed = true;
    std::optional<std::string> failed;
    if (!buffer.empty()) {
      const std::uint64_t samples = buffer.size() / 2;
      failed = co_await send(true, std::exchange(buffer, {}));
      if (!failed) diag.note_sent(samples);
    }
    if (!failed) failed = co_await send(false, std::string());
    if (failed) {
      // The service cannot be told to finish; what it already has may never come back.
      if (run.load(std::memory_order_acquire)) rows.warn_input_gap();
      co_return succeed();
    }
    co_return kGoOn;
  };

  auto on_read = [&](ReadItem item) -> Step {
    if (!item.message) {
      if (input_closed) return succeed();
      return fail(item.error ? fmt::format("ws recv: {}", *item.error) : std::string("server closed mid-stream"));
    }
    const WsMessage& message = *item.message;
    if (message.kind == WsMessage::Kind::Close) {
      if (input_closed) return succeed();
      return fail(message.close ? message.close->reason : std::string("server closed"));
    }
    if (message.kind != WsMessage::Kind::Text) return kGoOn;
    diag.note_message();
    soniox::SonioxResponse response;
    try {
      response = soniox::decode_response(message.data);
    } catch (const std::exception& e) {
      s2s::warn_json_decode(message.data, e);
      return kGoOn;
    }
    if (response.error_code)
      return fail(fmt::format("error {}: {}", *response.error_code, response.error_message.value_or("")));
    apply_tokens(rows, response, source, translated, row_end_mark, timing.read_now());
    if (response.finished == true) {
      close_soniox_row(rows, source, translated, row_end_mark);
      return succeed();
    }
    return kGoOn;
  };

  Instant next_report = timing.read_now();
  std::size_t turn = 0;
  for (;;) {
    if (!run.load(std::memory_order_acquire)) co_return std::nullopt;
    const Instant now = timing.read_now();
    if (now >= next_report) {
      diag.report();
      // A late report delays the next one instead of bunching them.
      next_report = now + timing.report_every;
    }
    if (tail_deadline && now >= *tail_deadline) {
      diag.report();
      diagnostics::warn("realtime", "{} session={} tail deadline reached; translation may be incomplete", kDirection,
                        rows.segment_id());
      co_return std::nullopt;
    }
    if (row_end_mark && now >= *row_end_mark + timing.row_close) {
      close_soniox_row(rows, source, translated, row_end_mark);
      continue;
    }

    // One item per pass, the source looked at first alternating, so a flood of responses cannot
    // starve the audio (or the reverse) and every pass sees the flag and the deadlines.
    bool took = false;
    Step outcome = kGoOn;
    for (int k = 0; k < 2 && !took; ++k) {
      if ((turn + k) % 2 == 0) {
        if (input_closed) continue;
        auto next = input.try_recv();
        if (auto* chunk = std::get_if<live_audio::ReceivedChunk>(&next)) {
          took = true;
          outcome = co_await on_chunk(std::move(*chunk));
        } else if (std::get<live_audio::Receiver::TryEnd>(next) == live_audio::Receiver::TryEnd::Ended) {
          took = true;
          outcome = co_await on_input_end();
        }
      } else if (auto item = messages.try_recv()) {
        took = true;
        outcome = on_read(std::move(*item));
      }
    }
    ++turn;
    if (outcome) co_return std::move(*outcome);
    if (took) continue;

    std::vector<rt::Task<void>> waits;
    waits.push_back(rt::sleep(timing.tick));
    waits.push_back(messages.ready());
    if (!input_closed) waits.push_back(input.ready());
    co_await rt::select(std::move(waits));
  }
}

rt::Task<void> run_soniox_captions(platform::webview::AppHandle app, std::uint64_t generation, std::string api_key,
                                   std::string source_language, std::string target_language, std::string session_id,
                                   live_audio::Receiver input, RunningFlag running, SonioxTiming timing) {
  s2s::CaptionRows rows(generation, std::move(app), orchestrator::Direction::Incoming, session_id, std::nullopt,
                        target_language);
  ReconnectState reconnect;
  while (running->load(std::memory_order_acquire)) {
    const SonioxResult result =
        co_await run_soniox_once(api_key, source_language, target_language, input, rows, running, timing);
    if (!result) break;
    if (!running->load(std::memory_order_acquire)) break;
    const ReconnectDecision next = after_failure(*result, input.is_closed(), reconnect, timing.read_now());
    if (next.end) {
      rows.warn_input_gap();
      rows.log_discarded_input(input, "closed_after_error");
      break;
    }
    diagnostics::warn("captions", "soniox caption session error ({}) — reconnecting in {}s", *result,
                      next.delay.count());
    rows.reset_after_disconnect();
    if (!next.stale) {
      rows.log_discarded_input(input, "reconnect");
      rows.set_gap_flag(true);
      rows.warn_input_gap();
    }
    if (next.delay.count() == 0) continue;
    const auto pause = timing.delay_second * next.delay.count();
    try {
      co_await live_audio::guarded(*running, pause + 100ms, rt::sleep(pause));
    } catch (const OvError&) {
      // Stopped (or the guard's own margin passed): the loop's check decides.
    }
  }
  if (rows.has_text()) rows.close_row();
  diagnostics::info("captions", "soniox caption session {} finished", session_id);
}

}  // namespace pipeline::captions
