#include "support/fake_ws_server.hpp"

#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/fake_server_base.hpp"

namespace test_support {

namespace ws {

Step send_text(std::string text) { return {Step::Kind::SendText, std::move(text)}; }
Step send_binary(std::string bytes) { return {Step::Kind::SendBinary, std::move(bytes)}; }
Step send_raw(std::string bytes) { return {Step::Kind::SendRaw, std::move(bytes)}; }
Step ping() { return {Step::Kind::Ping}; }
Step close(std::uint16_t code, std::string reason) {
  Step s{Step::Kind::Close, std::move(reason)};
  s.code = code;
  return s;
}
Step drop() { return {Step::Kind::Drop}; }
Step reset() { return {Step::Kind::Reset}; }
Step stall() { return {Step::Kind::Stall}; }
Step sleep(std::chrono::milliseconds duration) {
  Step s{Step::Kind::Sleep};
  s.duration = duration;
  return s;
}
Step await_frames(std::size_t count) {
  Step s{Step::Kind::AwaitFrames};
  s.count = count;
  return s;
}
Step on_each_frame(FrameHandler handler) {
  Step s{Step::Kind::OnEachFrame};
  s.handler = std::move(handler);
  return s;
}

}  // namespace ws

using namespace detail;
namespace http = beast::http;
namespace websocket = beast::websocket;

struct FakeWsServer::Impl {
  std::mutex script_mutex;
  std::vector<WsScript> scripts{WsScript{}};
  Recorder<WsConnection> recorder;
  Listener listener;

  explicit Impl(TlsMode mode) : listener(mode) {
    listener.start([this](tcp::socket s, std::size_t i) { return serve(std::move(s), i); });
  }

  WsScript script_for(std::size_t index) {
    std::lock_guard lock(script_mutex);
    return scripts[std::min(index, scripts.size() - 1)];
  }

  void record(std::size_t index, const std::function<void(WsConnection&)>& f) {
    recorder.update([&](std::vector<WsConnection>& all) {
      if (all.size() <= index) all.resize(index + 1);
      f(all[index]);
    });
  }

  asio::awaitable<void> serve(tcp::socket socket, std::size_t index) {
    record(index, [](WsConnection&) {});
    try {
      if (auto* ctx = listener.tls()) {
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *ctx);
        co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
        co_await session(std::move(stream), index);
      } else {
        co_await session(beast::tcp_stream(std::move(socket)), index);
      }
    } catch (const std::exception&) {
    }
    record(index, [](WsConnection& c) { c.ended = true; });
  }

  template <class Stream>
  asio::awaitable<void> session(Stream stream, std::size_t index) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    co_await http::async_read(stream, buffer, req, asio::use_awaitable);
    record(index, [&](WsConnection& c) {
      c.target = std::string(req.target());
      c.headers = to_headers(req);
    });
    const WsScript script = script_for(index);
    switch (script.upgrade) {
      case WsScript::Upgrade::Stall:
        co_await wait_forever();
        co_return;
      case WsScript::Upgrade::Drop:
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
    ws.read_message_max(0);
    co_await ws.async_accept(req, asio::use_awaitable);
    record(index, [](WsConnection& c) { c.upgraded = true; });

    std::size_t received = 0;
    bool open = true;
    auto read_one = [&]() -> asio::awaitable<std::optional<WsFrame>> {
      beast::flat_buffer b;
      auto [ec, n] = co_await ws.async_read(b, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        open = false;
        if (ec == websocket::error::closed) {
          const auto code = static_cast<std::uint16_t>(ws.reason().code);
          record(index, [&](WsConnection& c) { c.close_code = code; });
        }
        co_return std::nullopt;
      }
      WsFrame f{ws.got_binary(), beast::buffers_to_string(b.data()), std::chrono::steady_clock::now()};
      ++received;
      record(index, [&](WsConnection& c) { c.frames.push_back(f); });
      co_return f;
    };

    // Returns false when the connection is over (dropped, stalled or closed).
    std::function<asio::awaitable<bool>(const std::vector<ws::Step>&)> run;
    run = [&](const std::vector<ws::Step>& steps) -> asio::awaitable<bool> {
      using K = ws::Step::Kind;
      for (const auto& step : steps) {
        switch (step.kind) {
          case K::SendText:
          case K::SendBinary:
            ws.binary(step.kind == K::SendBinary);
            co_await ws.async_write(asio::buffer(step.data), asio::use_awaitable);
            break;
          case K::SendRaw:
            co_await asio::async_write(ws.next_layer(), asio::buffer(step.data), asio::use_awaitable);
            break;
          case K::Ping:
            co_await ws.async_ping({}, asio::use_awaitable);
            break;
          case K::Close: {
            auto [ec] = co_await ws.async_close(
                websocket::close_reason(static_cast<websocket::close_code>(step.code), step.data),
                asio::as_tuple(asio::use_awaitable));
            co_return false;
          }
          case K::Drop:
            beast::get_lowest_layer(ws).socket().close();
            co_return false;
          case K::Reset: {
            auto& socket = beast::get_lowest_layer(ws).socket();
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
          case K::AwaitFrames:
            while (open && received < step.count) co_await read_one();
            if (!open) co_return false;
            break;
          case K::OnEachFrame:
            while (open) {
              auto f = co_await read_one();
              if (!f) co_return false;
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
};

FakeWsServer::FakeWsServer(TlsMode tls) : impl_(std::make_unique<Impl>(tls)) {}
FakeWsServer::~FakeWsServer() = default;

void FakeWsServer::set_script(WsScript script) { set_scripts({std::move(script)}); }
void FakeWsServer::set_scripts(std::vector<WsScript> scripts) {
  if (scripts.empty()) scripts.emplace_back();
  std::lock_guard lock(impl_->script_mutex);
  impl_->scripts = std::move(scripts);
}
std::uint16_t FakeWsServer::port() const { return impl_->listener.port(); }
std::string FakeWsServer::url(const std::string& path) const { return impl_->listener.url("ws", "wss", path); }
std::size_t FakeWsServer::connection_count() const { return impl_->listener.accepted(); }
std::vector<WsConnection> FakeWsServer::connections() const { return impl_->recorder.copy(); }
bool FakeWsServer::wait_until(const std::function<bool(const std::vector<WsConnection>&)>& pred,
                              std::chrono::milliseconds timeout) const {
  return impl_->recorder.wait_until(pred, timeout);
}

}  // namespace test_support
