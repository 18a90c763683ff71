/*
 * Runs the shared session loop directly over the accepted socket, without a handshake.
 */
#include "support/fake_http_session_impl.hpp"

namespace test_support::detail {

asio::awaitable<void> serve_http_plain(tcp::socket socket, std::size_t index, HttpSessionHost& host) {
  beast::tcp_stream stream(std::move(socket));
  co_await http_session(stream, index, host);
}

}  // namespace test_support::detail
