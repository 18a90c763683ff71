/*
 * Sets up the unencrypted transport: wraps the connected socket in the Beast stream, performs the
 * upgrade over it and returns it as a WsStream.
 */
#include "pipeline/ws/ws_stream_impl.hpp"

namespace pipeline::ws_detail {

rt::Task<std::unique_ptr<WsStream>> open_plain(boost::asio::ip::tcp::socket socket, const Target& target,
                                               const WsRequest& request, WsResponse& response) {
  auto ws = std::make_unique<BeastWsStream<beast::tcp_stream>>(std::move(socket));
  response = co_await ws->handshake(target, request);
  co_return std::unique_ptr<WsStream>(std::move(ws));
}

}  // namespace pipeline::ws_detail
