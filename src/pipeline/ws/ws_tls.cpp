/*
 * Builds the encrypted transport: TLS is negotiated over the connected socket first, and only then
 * does the WebSocket upgrade run inside it. The server name and the verification settings must be
 * in place before the TLS handshake, which uses them.
 */
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "pipeline/ws/ws_stream_impl.hpp"
#include "tls/tls.hpp"

namespace pipeline::ws_detail {

namespace ssl = asio::ssl;

rt::Task<std::unique_ptr<WsStream>> open_tls(boost::asio::ip::tcp::socket socket, const Target& target,
                                             const WsRequest& request, WsResponse& response) {
  auto ws =
      std::make_unique<BeastWsStream<beast::ssl_stream<beast::tcp_stream>>>(std::move(socket), tls::client_context());
  auto& stream = ws->ws().next_layer();
  boost::system::error_code not_ip;
  asio::ip::make_address(target.host, not_ip);
  // SNI carries host names only, so a literal IP address is not sent; the certificate is still
  // checked against it below.
  const bool is_ip = !not_ip;
  if (!is_ip && !SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str())) {
    throw OvError::other("TLS error: cannot set the server name");
  }
  stream.set_verify_mode(ssl::verify_peer);
  stream.set_verify_callback(ssl::host_name_verification(target.host));
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) fail("TLS error", hec);
  response = co_await ws->handshake(target, request);
  co_return std::unique_ptr<WsStream>(std::move(ws));
}

}  // namespace pipeline::ws_detail
