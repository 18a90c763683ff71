#include "pipeline/s2s/doubao_realtime.hpp"

#include <fmt/format.h>

#include <exception>

#include "diagnostics/log.hpp"
#include "error/ov_error.hpp"
#include "pipeline/ast_proto/ast_proto.hpp"
#include "pipeline/live_audio/guarded.hpp"
#include "service/session.hpp"
#include "text/uuid.hpp"

namespace pipeline::s2s {

namespace {

namespace ast = ast_proto::ast;

constexpr int kSessionStarted = 150;
constexpr int kSessionFailed = 153;

std::string failure_text(const std::exception_ptr& e) {
  if (rt::is_cancellation(e)) std::rethrow_exception(e);
  return rt::describe(e);
}

// A read's own failure as a value, so that it stays apart from the guard's "bridge stopped" and
// time-out errors.
using ReadOutcome = std::variant<WsMessage, std::string>;

rt::Task<ReadOutcome> read_one(std::shared_ptr<WsConnection> conn) {
  std::exception_ptr failed;
  try {
    co_return ReadOutcome(co_await conn->read());
  } catch (...) {
    failed = std::current_exception();
  }
  co_return ReadOutcome(failure_text(failed));
}

bool status_ok(const ast::TranslateResponse& r) {
  if (!r.response_meta) return true;
  return r.response_meta->status_code == 0 || r.response_meta->status_code == 20000000;
}

}  // namespace

std::string doubao_log_id(const std::optional<std::string>& header) {
  if (!header) return "-";
  for (const char c : *header) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return "-";
  }
  return *header;
}

std::string close_frame_rendering(const std::optional<WsCloseFrame>& frame) {
  if (!frame) return "no close frame";
  return fmt::format("code {} reason {}", frame->code, frame->reason);
}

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
  {
    std::exception_ptr failed;
    try {
      auto opened = co_await diag.io("connect", running, timing.realtime.connect_limit, connect_ws(std::move(request)));
      started.connection = std::make_shared<WsConnection>(std::move(opened.first));
      started.log_id = doubao_log_id(opened.second.header("X-Tt-Logid"));
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) co_return Result(fmt::format("connect: {}", failure_text(failed)));
  }
  diagnostics::info("realtime", "{} server_logid={}", diag.context, started.log_id);
  // Whatever ends the hand-shake early, the socket goes without a closing exchange.
  struct AbortUnlessStarted {
    std::shared_ptr<WsConnection> conn;
    bool keep = false;
    ~AbortUnlessStarted() {
      if (!keep) conn->abort();
    }
  } guard{started.connection};

  started.session_id = text::new_uuid();
  {
    const auto start = ast_start_request(started.session_id, params.mode, params.source_language,
                                         params.target_language, params.mode == "s2s", params.options)
                           .encode_to_vec();
    std::exception_ptr failed;
    try {
      co_await diag.io("send", running, timing.realtime.send_limit,
                       started.connection->send_binary(std::string(start.begin(), start.end())));
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) co_return Result(fmt::format("start session: {}", failure_text(failed)));
  }

  const auto deadline = timing.realtime.read_now() + timing.start_limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - timing.realtime.read_now());
    if (left <= std::chrono::milliseconds::zero())
      co_return Result(std::string("timed out waiting for SessionStarted"));
    ReadOutcome outcome;
    {
      std::exception_ptr stopped;
      try {
        outcome = co_await live_audio::guarded(running, left, read_one(started.connection));
      } catch (...) {
        stopped = std::current_exception();
      }
      if (stopped) {
        const std::string why = failure_text(stopped);
        co_return Result(why == "bridge stopped" ? why : std::string("timed out waiting for SessionStarted"));
      }
    }
    if (auto* error = std::get_if<std::string>(&outcome)) co_return Result(fmt::format("recv: {}", *error));
    const auto& message = std::get<WsMessage>(outcome);
    if (message.kind == WsMessage::Kind::Close) {
      co_return Result(fmt::format("rejected: {}", close_frame_rendering(message.close)));
    }
    if (message.kind != WsMessage::Kind::Binary) continue;
    ast::TranslateResponse response;
    try {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data.data());
      response = ast::TranslateResponse::decode(std::span(bytes, message.data.size()));
    } catch (const std::exception& e) {
      co_return Result(fmt::format("decode: {}", e.what()));
    }
    if (!status_ok(response)) {
      co_return Result(fmt::format("session start failed ({}): {}", response.response_meta->status_code,
                                   response.response_meta->message));
    }
    if (response.event == kSessionStarted) break;
    if (response.event == kSessionFailed) co_return Result(std::string("SessionFailed during start"));
  }
  guard.keep = true;
  co_return Result(std::move(started));
}

}  // namespace pipeline::s2s
