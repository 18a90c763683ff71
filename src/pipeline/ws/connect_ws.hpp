#pragma once
// WebSocket client connections of the streaming sessions.
//
// The header is free of Beast and OpenSSL so that sessions can include it cheaply; all the
// WebSocket and TLS code lives in connect_ws.cpp. A connection belongs to the executor (strand) of
// the task that opened it: use it from that task, or from coroutines spawned on `executor()` (a
// reader that feeds a channel, say). One read and one write may be pending at a time. Pending
// operations honour cancellation, after which the connection is unusable.
// Every failure throws OvError with the client's error text (a refused upgrade reads, for example,
// "HTTP error: 401 Unauthorized").

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/task.hpp"

namespace pipeline {

// An address with the extra headers the handshake carries (an authorisation header, say).
struct WsRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The handshake response (status 101 and its headers).
struct WsResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // The first header of that name (compared without case).
  std::optional<std::string> header(std::string_view name) const;
};

struct WsCloseFrame {
  std::uint16_t code = 0;
  std::string reason;
};

struct WsMessage {
  enum class Kind { Text, Binary, Close };
  Kind kind = Kind::Text;
  std::string data;                   // the payload of a text or binary message
  std::optional<WsCloseFrame> close;  // Kind::Close: the peer's close frame, if it carried a code
};

class WsConnection {
 public:
  WsConnection();
  ~WsConnection();
  WsConnection(WsConnection&&) noexcept;
  WsConnection& operator=(WsConnection&&) noexcept;

  rt::Task<void> send_text(std::string text);
  rt::Task<void> send_binary(std::string bytes);
  rt::Task<void> ping();
  // The next message; Kind::Close once when the peer closes (our close reply is sent for us).
  // Throws when the connection ends without a close frame.
  rt::Task<WsMessage> read();
  // Sends a close frame and waits for the peer's answer.
  rt::Task<void> close(std::uint16_t code = 1000, std::string reason = {});
  // Ends the transport at once; pending operations fail.
  void abort();

  bool is_open() const;
  // The strand the connection lives on.
  boost::asio::any_io_executor executor() const;

  struct Impl;

 private:
  friend rt::Task<std::pair<WsConnection, WsResponse>> connect_ws(WsRequest request);
  std::shared_ptr<Impl> impl_;
};

// Opens a WebSocket connection: TCP with no-delay, TLS for "wss" (the process-wide client context
// with peer verification, SNI and the host-name check), then the handshake. No time-out of its own:
// callers bound it (see live_audio::guarded); every step, the name lookup included, gives up at once
// when cancelled.
rt::Task<std::pair<WsConnection, WsResponse>> connect_ws(WsRequest request);
rt::Task<std::pair<WsConnection, WsResponse>> connect_ws(std::string url);

}  // namespace pipeline
