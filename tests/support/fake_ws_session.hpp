#pragma once
// The fake WebSocket peer's sessions, one translation unit per transport: Beast's WebSocket stack
// over TLS and over plain TCP are each among the slowest things the build compiles, and apart they
// compile side by side. Only the fake's own sources include this.

#include <cstddef>
#include <functional>

#include "support/fake_server_base.hpp"
#include "support/fake_ws_server.hpp"

namespace test_support::detail {

// What a session needs of its server: the connection's script, and the record it fills in.
class WsSessionHost {
 public:
  virtual WsScript script_for(std::size_t index) = 0;
  virtual void record(std::size_t index, const std::function<void(WsConnection&)>& f) = 0;

 protected:
  ~WsSessionHost() = default;
};

// Both play the connection's script; `host` outlives the session.
asio::awaitable<void> serve_ws_plain(tcp::socket socket, std::size_t index, WsSessionHost& host);
// Runs the server side of the TLS handshake first.
asio::awaitable<void> serve_ws_tls(tcp::socket socket, ssl::context& ctx, std::size_t index, WsSessionHost& host);

}  // namespace test_support::detail
