// The one translation unit that compiles Beast's WebSocket and TLS code for the sessions.
#include "pipeline/ws/connect_ws.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <strings.h>

#include <atomic>
#include <variant>

#include "error/ov_error.hpp"
#include "tls/tls.hpp"

namespace pipeline {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Messages larger than this are refused; the services' largest (a few seconds of audio as
// Base64 JSON) stay far below it.
constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

using PlainWs = websocket::stream<beast::tcp_stream>;

using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

[[noreturn]] void fail(std::string_view kind, const boost::system::error_code& ec) {
  throw OvError::other(std::string(kind) + ": " + ec.message());
}

std::string error_kind(const boost::system::error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category() || ec == asio::ssl::error::stream_truncated) return "TLS error";
  if (ec.category() == websocket::make_error_code(websocket::error::closed).category()) {
    return "WebSocket protocol error";
  }
  return "IO error";
}

}  // namespace

struct WsConnection::Impl {
  explicit Impl(asio::any_io_executor ex) : strand(std::move(ex)) {}
  asio::any_io_executor strand;
  std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  std::atomic<bool> open{false};

  PlainWs* plain() {
    auto* p = std::get_if<std::unique_ptr<PlainWs>>(&ws);
    return p ? p->get() : nullptr;
  }
  TlsWs* secure() {
    auto* t = std::get_if<std::unique_ptr<TlsWs>>(&ws);
    return t ? t->get() : nullptr;
  }
  void check() {
    if (!plain() && !secure()) throw OvError::other("IO error: the connection is not open");
  }
};

std::optional<std::string> WsResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

WsConnection::WsConnection() = default;
WsConnection::~WsConnection() = default;
WsConnection::WsConnection(WsConnection&&) noexcept = default;
WsConnection& WsConnection::operator=(WsConnection&&) noexcept = default;

bool WsConnection::is_open() const { return impl_ && impl_->open; }

boost::asio::any_io_executor WsConnection::executor() const {
  if (!impl_) throw OvError::other("IO error: the connection is not open");
  return impl_->strand;
}

namespace {

template <class Ws>
rt::Task<void> write_on(Ws& ws, bool binary, std::string data) {
  ws.binary(binary);
  auto [ec, n] = co_await ws.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  if (ec) fail(error_kind(ec), ec);
}

template <class Ws>
rt::Task<void> ping_on(Ws& ws) {
  auto [ec] = co_await ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
  if (ec) fail(error_kind(ec), ec);
}

template <class Ws>
rt::Task<WsMessage> read_on(Ws& ws, WsConnection::Impl& impl) {
  beast::flat_buffer buffer;
  auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  WsMessage m;
  if (ec == websocket::error::closed) {
    impl.open = false;
    m.kind = WsMessage::Kind::Close;
    const auto& reason = ws.reason();
    if (reason.code != websocket::close_code::none) {
      m.close = WsCloseFrame{static_cast<std::uint16_t>(reason.code), std::string(reason.reason.c_str())};
    }
    co_return m;
  }
  if (ec) {
    impl.open = false;
    fail(error_kind(ec), ec);
  }
  m.kind = ws.got_binary() ? WsMessage::Kind::Binary : WsMessage::Kind::Text;
  m.data = beast::buffers_to_string(buffer.data());
  co_return m;
}

template <class Ws>
rt::Task<void> close_on(Ws& ws, std::uint16_t code, std::string reason) {
  auto [ec] = co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                                      asio::as_tuple(asio::use_awaitable));
  if (ec) fail(error_kind(ec), ec);
}

}  // namespace

rt::Task<void> WsConnection::send_text(std::string text) {
  auto keep = impl_;
  if (!keep) throw OvError::other("IO error: the connection is not open");
  keep->check();
  if (auto* p = keep->plain()) {
    co_await write_on(*p, false, std::move(text));
  } else {
    co_await write_on(*keep->secure(), false, std::move(text));
  }
}

rt::Task<void> WsConnection::send_binary(std::string bytes) {
  auto keep = impl_;
  if (!keep) throw OvError::other("IO error: the connection is not open");
  keep->check();
  if (auto* p = keep->plain()) {
    co_await write_on(*p, true, std::move(bytes));
  } else {
    co_await write_on(*keep->secure(), true, std::move(bytes));
  }
}

rt::Task<void> WsConnection::ping() {
  auto keep = impl_;
  if (!keep) throw OvError::other("IO error: the connection is not open");
  keep->check();
  if (auto* p = keep->plain()) {
    co_await ping_on(*p);
  } else {
    co_await ping_on(*keep->secure());
  }
}

rt::Task<WsMessage> WsConnection::read() {
  auto keep = impl_;
  if (!keep) throw OvError::other("IO error: the connection is not open");
  keep->check();
  if (auto* p = keep->plain()) co_return co_await read_on(*p, *keep);
  co_return co_await read_on(*keep->secure(), *keep);
}

rt::Task<void> WsConnection::close(std::uint16_t code, std::string reason) {
  auto keep = impl_;
  if (!keep || !(keep->plain() || keep->secure())) co_return;
  keep->open = false;
  if (auto* p = keep->plain()) {
    co_await close_on(*p, code, std::move(reason));
  } else {
    co_await close_on(*keep->secure(), code, std::move(reason));
  }
}

void WsConnection::abort() {
  if (!impl_) return;
  asio::post(impl_->strand, [keep = impl_] {
    keep->open = false;
    boost::system::error_code ignored;
    std::visit(
        [&](auto& ws) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) {
            beast::get_lowest_layer(*ws).socket().close(ignored);
          }
        },
        keep->ws);
  });
}

namespace {

struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string host_header;
  std::string path;
};

Target parse_target(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw OvError::other("URL error: " + parsed.error().message());
  const auto& u = *parsed;
  Target t;
  const auto scheme = u.scheme();
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    throw OvError::other("URL error: unsupported scheme " + std::string(scheme));
  }
  t.host = u.host_address();
  if (t.host.empty()) throw OvError::other("URL error: empty host");
  t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u.encoded_host_and_port());
  t.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

template <class Ws>
rt::Task<WsResponse> handshake(Ws& ws, const Target& target, const WsRequest& request) {
  ws.read_message_max(kMaxMessageBytes);
  ws.set_option(websocket::stream_base::decorator([&request](websocket::request_type& req) {
    for (const auto& [k, v] : request.headers) req.set(k, v);
  }));
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, target.host_header, target.path, asio::as_tuple(asio::use_awaitable));
  if (ec) {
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

rt::Task<WsResponse> open(std::shared_ptr<WsConnection::Impl> impl, WsRequest request) {
  const Target target = parse_target(request.url);
  tcp::resolver resolver(impl->strand);
  auto [rec, endpoints] =
      co_await resolver.async_resolve(target.host, target.port, asio::as_tuple(asio::use_awaitable));
  if (rec) fail("IO error", rec);

  beast::tcp_stream tcp_stream(impl->strand);
  auto [cec, ep] = co_await tcp_stream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) fail("IO error", cec);
  tcp_stream.socket().set_option(tcp::no_delay(true));

  WsResponse response;
  if (!target.tls) {
    auto ws = std::make_unique<PlainWs>(std::move(tcp_stream));
    response = co_await handshake(*ws, target, request);
    impl->ws = std::move(ws);
  } else {
    auto ws = std::make_unique<TlsWs>(std::move(tcp_stream), tls::client_context());
    auto& stream = ws->next_layer();
    boost::system::error_code not_ip;
    asio::ip::make_address(target.host, not_ip);
    const bool is_ip = !not_ip;
    if (!is_ip && !SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str())) {
      throw OvError::other("TLS error: cannot set the server name");
    }
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification(target.host));
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hec) fail("TLS error", hec);
    response = co_await handshake(*ws, target, request);
    impl->ws = std::move(ws);
  }
  impl->open = true;
  co_return response;
}

}  // namespace

rt::Task<std::pair<WsConnection, WsResponse>> connect_ws(WsRequest request) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto impl = std::make_shared<WsConnection::Impl>(executor);
  WsResponse response = co_await open(impl, std::move(request));
  std::pair<WsConnection, WsResponse> out;
  out.first.impl_ = std::move(impl);
  out.second = std::move(response);
  co_return out;
}

rt::Task<std::pair<WsConnection, WsResponse>> connect_ws(std::string url) {
  // A named request: g++ 12 destroys temporaries of a co_await expression twice when it throws.
  WsRequest request{std::move(url), {}};
  co_return co_await connect_ws(std::move(request));
}

}  // namespace pipeline
