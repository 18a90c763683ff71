/*
 * Serves one WebSocket connection from the upgrade request to its end. It reads the request as
 * plain HTTP, records it, then fetches the script, which may stall, drop or refuse the upgrade
 * before any WebSocket exists. Once accepted, a recursive step runner plays the script and shares
 * one frame reader with the final read loop, so received frames are counted and recorded in one
 * place. A runner result of false means the connection is over and nothing more may be read or
 * written.
 */
#pragma once
// The session template behind serve_ws_plain and serve_ws_tls; each of their files instantiates it
// for one stream type.

#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "support/fake_ws_session.hpp"

namespace test_support::detail {

namespace http = beast::http;
namespace websocket = beast::websocket;

template <class Stream>
asio::awaitable<void> ws_session(Stream stream, std::size_t index, WsSessionHost& host) {
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  co_await http::async_read(stream, buffer, req, asio::use_awaitable);
  // Recorded before the script decides anything, so refused, stalled and dropped upgrades also
  // show their target and headers.
  host.record(index, [&](WsConnection& c) {
    c.target = std::string(req.target());
    c.headers = to_headers(req);
  });
  WsScript script = host.script_for(index);
  if (script.upgrade == WsScript::Upgrade::Accept && script.admit) {
    if (const int status = script.admit(std::string(req.target()), to_headers(req)); status != 101) {
      // A status of 404 from admit ends in the Refuse case below as a 404 with the script's own
      // refuse_body.
      script.upgrade = WsScript::Upgrade::Refuse;
      script.refuse_status = status;
    }
  }
  switch (script.upgrade) {
    case WsScript::Upgrade::Stall:
      co_await wait_forever();
      co_return;
    case WsScript::Upgrade::Drop:
      // Closes the TCP socket beneath any TLS layer, so the client gets neither an HTTP answer nor
      // a TLS closing message.
      beast::get_lowest_layer(stream).socket().close();
      co_return;
    case WsScript::Upgrade::Refuse: {
      http::response<http::string_body> res{static_cast<http::status>(script.refuse_status), req.version()};
      for (const auto& [k, v] : script.response_headers) res.set(k, v);
      res.body() = script.refuse_body;
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::use_awaitable);
      beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both);
      co_return;
    }
    case WsScript::Upgrade::Accept:
      break;
  }

  websocket::stream<Stream> ws(std::move(stream));
  ws.set_option(websocket::stream_base::decorator([headers = script.response_headers](websocket::response_type& res) {
    for (const auto& [k, v] : headers) res.set(k, v);
  }));
  // Zero lifts Beast's limit on message size, so large client messages do not fail the read.
  ws.read_message_max(0);
  // Takes the request already read above; its bytes are no longer on the stream for Beast to
  // parse.
  co_await ws.async_accept(req, asio::use_awaitable);
  host.record(index, [](WsConnection& c) { c.upgraded = true; });

  std::size_t received = 0;
  bool open = true;
  auto read_one = [&]() -> asio::awaitable<std::optional<WsFrame>> {
    beast::flat_buffer b;
    auto [ec, n] = co_await ws.async_read(b, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      open = false;
      // Only a close frame from the client sets the code; a lost TCP connection leaves close_code
      // empty.
      if (ec == websocket::error::closed) {
        const auto code = static_cast<std::uint16_t>(ws.reason().code);
        host.record(index, [&](WsConnection& c) { c.close_code = code; });
      }
      co_return std::nullopt;
    }
    WsFrame f{ws.got_binary(), beast::buffers_to_string(b.data()), std::chrono::steady_clock::now()};
    ++received;
    host.record(index, [&](WsConnection& c) { c.frames.push_back(f); });
    co_return f;
  };

  // Returns false when the connection is over (dropped, stalled or closed).
  std::function<asio::awaitable<bool>(const std::vector<ws::Step>&)> run;
  // Held in a std::function so the lambda can call itself for the steps a frame handler returns.
  run = [&](const std::vector<ws::Step>& steps) -> asio::awaitable<bool> {
    using K = ws::Step::Kind;
    for (const auto& step : steps) {
      switch (step.kind) {
        case K::SendText:
        case K::SendBinary:
          // The text or binary mode stays set on the stream, so it is chosen anew before each
          // send.
          ws.binary(step.kind == K::SendBinary);
          co_await ws.async_write(asio::buffer(step.data), asio::use_awaitable);
          break;
        case K::SendRaw:
          // Goes around the WebSocket framing but not around TLS, where the bytes are still
          // encrypted.
          co_await asio::async_write(ws.next_layer(), asio::buffer(step.data), asio::use_awaitable);
          break;
        case K::Ping:
          co_await ws.async_ping({}, asio::use_awaitable);
          break;
        case K::Close: {
          // The client may already be gone; the session ends either way.
          co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(step.code), step.data),
                                  asio::as_tuple(asio::use_awaitable));
          co_return false;
        }
        case K::Drop:
          beast::get_lowest_layer(ws).socket().close();
          co_return false;
        case K::Reset: {
          auto& socket = beast::get_lowest_layer(ws).socket();
          // Linger with a zero timeout makes the close send RST instead of the usual FIN.
          socket.set_option(asio::socket_base::linger(true, 0));
          socket.close();
          co_return false;
        }
        case K::Stall:
          co_await wait_forever();
          co_return false;
        case K::Sleep:
          co_await pause(step.duration);
          break;
        // `received` counts from the start of the connection: await_frames(2) followed by
        // await_frames(3) waits for one more frame, and a count already reached passes at once.
        case K::AwaitFrames:
          while (open && received < step.count) co_await read_one();
          if (!open) co_return false;
          break;
        case K::OnEachFrame:
          // Ends only with the connection, so steps listed after this one are not played.
          while (open) {
            auto f = co_await read_one();
            if (!f) co_return false;
            // The handler's vector is a temporary that lives until this whole expression ends,
            // which keeps the reference held by the nested run valid. The next frame is read only
            // after these steps have played.
            if (!co_await run(step.handler(*f))) co_return false;
          }
          co_return false;
      }
    }
    co_return true;
  };
  if (!co_await run(script.steps)) co_return;
  while (open) co_await read_one();
}

}  // namespace test_support::detail
