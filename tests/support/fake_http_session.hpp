#pragma once
// The fake HTTP peer's sessions, one translation unit per transport (Beast's HTTP stack over TLS
// and over plain TCP compile side by side). Only the fake's own sources include this.

#include <cstddef>

#include "support/fake_http_server.hpp"
#include "support/fake_server_base.hpp"

namespace test_support::detail {

// What a session needs of its server: the reply to a request, and the record of what came.
class HttpSessionHost {
 public:
  virtual HttpReply reply_for(const HttpRequest& req) = 0;
  virtual void record(const HttpRequest& req) = 0;

 protected:
  ~HttpSessionHost() = default;
};

// Both serve requests until the client goes; `host` outlives the session.
asio::awaitable<void> serve_http_plain(tcp::socket socket, std::size_t index, HttpSessionHost& host);
// Runs the server side of the TLS handshake first.
asio::awaitable<void> serve_http_tls(tcp::socket socket, ssl::context& ctx, std::size_t index, HttpSessionHost& host);

}  // namespace test_support::detail
