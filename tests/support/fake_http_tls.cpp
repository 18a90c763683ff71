/*
 * Completes the server handshake before running the shared session loop over the encrypted stream;
 * a failed handshake throws, so no request is read.
 */
#include "support/fake_http_session_impl.hpp"

namespace test_support::detail {

asio::awaitable<void> serve_http_tls(tcp::socket socket, ssl::context& ctx, std::size_t index, HttpSessionHost& host) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), ctx);
  co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
  co_await http_session(stream, index, host);
}

}  // namespace test_support::detail
