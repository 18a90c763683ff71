/*
 * Plays a connection's script over unencrypted TCP by wrapping the accepted socket in a Beast
 * stream.
 */
#include "support/fake_ws_session_impl.hpp"

namespace test_support::detail {

asio::awaitable<void> serve_ws_plain(tcp::socket socket, std::size_t index, WsSessionHost& host) {
  co_await ws_session(beast::tcp_stream(std::move(socket)), index, host);
}

}  // namespace test_support::detail
