/*
 * Runs the WebSocket protocol over whichever transport layer the template is given. handshake()
 * has to succeed before messages can flow. Each awaited operation receives its outcome as an error
 * code and turns a failure into an OvError, with a prefix chosen from the code's category. read()
 * differs in two ways: a close by the peer is returned as a message instead of thrown, and it
 * clears the caller's open flag.
 */
#pragma once
// The WebSocket stream over one transport; ws_plain.cpp and ws_tls.cpp each instantiate it once.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <string_view>

#include "error/ov_error.hpp"
#include "pipeline/ws/ws_stream.hpp"

namespace pipeline::ws_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// Messages larger than this are refused; the services' largest (a few seconds of audio as
// Base64 JSON) stay far below it.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

[[noreturn]] inline void fail(std::string_view kind, const boost::system::error_code& ec) {
  throw OvError::other(std::string(kind) + ": " + ec.message());
}

inline std::string error_kind(const boost::system::error_code& ec) {
  // stream_truncated, a TLS peer hanging up without a proper shutdown, has a category of its own
  // and so needs its own test.
  if (ec.category() == asio::error::get_ssl_category() || ec == asio::ssl::error::stream_truncated) return "TLS error";
  // Any WebSocket error code would do here; it only supplies the category to compare with.
  if (ec.category() == websocket::make_error_code(websocket::error::closed).category()) {
    return "WebSocket protocol error";
  }
  return "IO error";
}

template <class NextLayer>
class BeastWsStream final : public WsStream {
 public:
  // Passes the arguments on to the transport layer: the socket alone for plain TCP, the socket and
  // the TLS context for TLS.
  template <class... Args>
  explicit BeastWsStream(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  websocket::stream<NextLayer>& ws() { return ws_; }

  rt::Task<WsResponse> handshake(const Target& target, const WsRequest& request) {
    ws_.read_message_max(kMaxMessageBytes);
    // The decorator runs while the upgrade request is being built, so `request` must outlive the
    // handshake. set() replaces a header of the same name, so of duplicates the last one is sent.
    ws_.set_option(websocket::stream_base::decorator([&request](websocket::request_type& req) {
      for (const auto& [k, v] : request.headers) req.set(k, v);
    }));
    websocket::response_type res;
    auto [ec] = co_await ws_.async_handshake(res, target.host_header, target.path, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // The server answered, but not with an upgrade. `res` then holds its real reply, so a 403
      // reads "HTTP error: 403 Forbidden".
      if (ec == websocket::error::upgrade_declined) {
        throw OvError::other("HTTP error: " + std::to_string(res.result_int()) + " " +
                             std::string(http::obsolete_reason(res.result())));
      }
      fail(error_kind(ec), ec);
    }
    WsResponse out;
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    co_return out;
  }

  rt::Task<void> write(bool binary, std::string data) override {
    // The message type is a setting of the stream, not of the write, so it is set anew before each
    // message. `data` is held by the coroutine frame until the write has finished.
    ws_.binary(binary);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    if (ec) fail(error_kind(ec), ec);
  }

  rt::Task<void> ping() override {
    auto [ec] = co_await ws_.async_ping({}, asio::as_tuple(asio::use_awaitable));
    if (ec) fail(error_kind(ec), ec);
  }

  rt::Task<WsMessage> read(std::atomic<bool>& open) override {
    // One read yields one whole message, and a fresh buffer for each keeps them apart.
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    WsMessage m;
    if (ec == websocket::error::closed) {
      open = false;
      m.kind = WsMessage::Kind::Close;
      const auto& reason = ws_.reason();
      // A close frame may carry no code; `close` then stays empty while the kind is still Close.
      if (reason.code != websocket::close_code::none) {
        m.close = WsCloseFrame{static_cast<std::uint16_t>(reason.code), std::string(reason.reason.c_str())};
      }
      co_return m;
    }
    if (ec) {
      open = false;
      fail(error_kind(ec), ec);
    }
    m.kind = ws_.got_binary() ? WsMessage::Kind::Binary : WsMessage::Kind::Text;
    m.data = beast::buffers_to_string(buffer.data());
    co_return m;
  }

  rt::Task<void> close(std::uint16_t code, std::string reason) override {
    auto [ec] = co_await ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                                         asio::as_tuple(asio::use_awaitable));
    if (ec) fail(error_kind(ec), ec);
  }

  // Skips the closing handshake. Pending operations complete with an error, and closing an already
  // closed socket is harmless because the result is dropped.
  void close_socket() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  websocket::stream<NextLayer> ws_;
};

}  // namespace pipeline::ws_detail
