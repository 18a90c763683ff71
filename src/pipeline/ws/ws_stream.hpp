#pragma once
// Inside the WebSocket client: an open connection's stream, plain or TLS, behind virtual calls.
// Beast's WebSocket stack is among the slowest code to compile, so each transport instantiates it
// in a file of its own (ws_plain.cpp, ws_tls.cpp) and connect_ws.cpp sees neither.

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "pipeline/ws/connect_ws.hpp"

namespace pipeline::ws_detail {

struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string host_header;
  std::string path;
};

class WsStream {
 public:
  virtual ~WsStream() = default;
  virtual rt::Task<void> write(bool binary, std::string data) = 0;
  virtual rt::Task<void> ping() = 0;
  // Clears `open` when the connection ends, by a close frame or an error.
  virtual rt::Task<WsMessage> read(std::atomic<bool>& open) = 0;
  virtual rt::Task<void> close(std::uint16_t code, std::string reason) = 0;
  // Ends the transport at once; on the connection's strand.
  virtual void close_socket() = 0;
};

// The WebSocket handshake over a connected socket; fills `response` with the 101 and its headers.
rt::Task<std::unique_ptr<WsStream>> open_plain(boost::asio::ip::tcp::socket socket, const Target& target,
                                               const WsRequest& request, WsResponse& response);
// TLS first (the process-wide client context, peer verification, SNI and the host-name check).
rt::Task<std::unique_ptr<WsStream>> open_tls(boost::asio::ip::tcp::socket socket, const Target& target,
                                             const WsRequest& request, WsResponse& response);

}  // namespace pipeline::ws_detail
