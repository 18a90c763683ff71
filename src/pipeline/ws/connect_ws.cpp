// The client's transport-neutral part: address parsing, name resolution, the TCP connection, and
// the connection handle. The WebSocket stack itself is in ws_plain.cpp and ws_tls.cpp.
#include "pipeline/ws/connect_ws.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <strings.h>

#include <atomic>

#include "error/ov_error.hpp"
#include "pipeline/ws/ws_stream.hpp"
#include "rt/task.hpp"

namespace pipeline {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ws_detail::Target;
using ws_detail::WsStream;

// State shared between a WsConnection handle and its running coroutines. Each operation copies the
// shared_ptr first, so moving or destroying the handle while an operation is suspended does not
// free the stream under it. `ws` stays null until the handshake has succeeded.
struct WsConnection::Impl {
  explicit Impl(asio::any_io_executor ex) : strand(std::move(ex)) {}
  asio::any_io_executor strand;
  std::unique_ptr<WsStream> ws;
  std::atomic<bool> open{false};

  // For operations that need a live stream; close() and abort() test `ws` themselves because a
  // missing stream is no error there.
  WsStream& stream() {
    if (!ws) throw OvError::other("IO error: the connection is not open");
    return *ws;
  }
};

std::optional<std::string> WsResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The sizes are compared first because strncasecmp alone would accept a prefix: "Date" must
    // not match "Date-Extra".
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

WsConnection::WsConnection() = default;
WsConnection::~WsConnection() = default;
WsConnection::WsConnection(WsConnection&&) noexcept = default;
WsConnection& WsConnection::operator=(WsConnection&&) noexcept = default;

// A default-constructed or moved-from handle has no impl_ and counts as closed.
bool WsConnection::is_open() const { return impl_ && impl_->open; }

boost::asio::any_io_executor WsConnection::executor() const {
  if (!impl_) throw OvError::other("IO error: the connection is not open");
  return impl_->strand;
}

rt::Task<void> WsConnection::send_text(std::string text) {
  // The local copy lives in the coroutine frame and keeps the stream alive across the co_await.
  auto keep = impl_;
  if (!keep) throw OvError::other("IO error: the connection is not open");
  co_await keep->stream().write(false, std::move(text));
}

rt::Task<void> WsConnection::send_binary(std::string bytes) {
  auto keep = impl_;
  if (!keep) throw OvError::other("IO error: the connection is not open");
  co_await keep->stream().write(true, std::move(bytes));
}

rt::Task<void> WsConnection::ping() {
  auto keep = impl_;
  if (!keep) throw OvError::other("IO error: the connection is not open");
  co_await keep->stream().ping();
}

rt::Task<WsMessage> WsConnection::read() {
  auto keep = impl_;
  if (!keep) throw OvError::other("IO error: the connection is not open");
  // read() gets the flag itself, so is_open() turns false as soon as the stream reports a close or
  // an error.
  co_return co_await keep->stream().read(keep->open);
}

rt::Task<void> WsConnection::close(std::uint16_t code, std::string reason) {
  auto keep = impl_;
  // Closing a handle that was never opened is a no-op, whereas sending on one throws.
  if (!keep || !keep->ws) co_return;
  // Cleared before the wait, so is_open() is already false during the closing handshake and stays
  // so if that throws.
  keep->open = false;
  co_await keep->ws->close(code, std::move(reason));
}

void WsConnection::abort() {
  if (!impl_) return;
  // Posted rather than run here, because the caller may be on another thread and the socket may be
  // touched only on its own executor. The captured pointer lets the posted work outlive the
  // handle.
  asio::post(impl_->strand, [keep = impl_] {
    keep->open = false;
    if (keep->ws) keep->ws->close_socket();
  });
}

namespace {

[[noreturn]] void fail_io(const boost::system::error_code& ec) { throw OvError::other("IO error: " + ec.message()); }

// Splits a ws or wss address into what the connection steps need. A wss address with no port, no
// path and the query "a=1" gives tls = true, port "443" and path "/?a=1".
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
  // The bare host, an IPv6 address without its brackets, as name lookup and certificate check want
  // it; host_header below keeps the brackets and any explicit port.
  t.host = u.host_address();
  if (t.host.empty()) throw OvError::other("URL error: empty host");
  t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u.encoded_host_and_port());
  t.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

// The name lookup runs on the blocking pool, not through the resolver's own thread: a lookup cannot
// be interrupted, and Asio's resolver completes only once it has finished, cancelled or not. Here a
// cancelled connect goes at once and the lookup's late answer is dropped where it lands.
rt::Task<tcp::resolver::results_type> resolve(std::string host, std::string port) {
  using Found = std::pair<boost::system::error_code, tcp::resolver::results_type>;
  // Captures copies, since the lookup may still be running after a cancelled caller's frame is
  // gone. The private io_context only satisfies the resolver's constructor: the synchronous
  // resolve() does not need it to run.
  auto lookup = [host, port]() -> Found {
    asio::io_context context;
    tcp::resolver resolver(context);
    boost::system::error_code ec;
    auto found = resolver.resolve(host, port, ec);
    return {ec, std::move(found)};
  };
  // Named operands: g++ 12 mishandles temporaries of a co_await expression.
  auto pending = rt::spawn_blocking(std::move(lookup));
  Found found = co_await std::move(pending);
  if (found.first) fail_io(found.first);
  co_return std::move(found.second);
}

// Runs the steps in order: parse, look up, connect, handshake. `target` and `request` live in this
// frame until the end, which the handshake relies on because it takes them by reference.
rt::Task<WsResponse> open(std::shared_ptr<WsConnection::Impl> impl, WsRequest request) {
  const Target target = parse_target(request.url);
  const auto endpoints = co_await resolve(target.host, target.port);

  tcp::socket socket(impl->strand);
  // Tries the endpoints in turn until one accepts; the error arrives as a value, so it can be
  // rethrown as an OvError.
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) fail_io(cec);
  socket.set_option(tcp::no_delay(true));

  WsResponse response;
  if (!target.tls) {
    impl->ws = co_await ws_detail::open_plain(std::move(socket), target, request, response);
  } else {
    impl->ws = co_await ws_detail::open_tls(std::move(socket), target, request, response);
  }
  // Reached only after a completed handshake; a failure before this throws and leaves the flag
  // false.
  impl->open = true;
  co_return response;
}

}  // namespace

rt::Task<std::pair<WsConnection, WsResponse>> connect_ws(WsRequest request) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto impl = std::make_shared<WsConnection::Impl>(executor);
  WsResponse response = co_await open(impl, std::move(request));
  std::pair<WsConnection, WsResponse> out;
  // The handle receives its state last, so a caller never holds a half-opened connection.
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
