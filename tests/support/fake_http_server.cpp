#include "support/fake_http_server.hpp"

#include <boost/beast/http.hpp>

#include <deque>

#include "support/fake_server_base.hpp"

namespace test_support {

using namespace detail;
namespace http = beast::http;

HttpReply HttpReply::json(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.headers["Content-Type"] = "application/json";
  r.body = std::move(body);
  return r;
}

struct FakeHttpServer::Impl {
  std::mutex mutex;
  std::deque<HttpReply> queue;
  std::function<HttpReply(const HttpRequest&)> handler;
  Recorder<HttpRequest> recorder;
  Listener listener;

  explicit Impl(TlsMode mode) : listener(mode) {
    listener.start([this](tcp::socket s, std::size_t i) { return serve(std::move(s), i); });
  }

  HttpReply reply_for(const HttpRequest& req) {
    std::function<HttpReply(const HttpRequest&)> h;
    {
      std::lock_guard lock(mutex);
      if (!queue.empty()) {
        HttpReply r = std::move(queue.front());
        queue.pop_front();
        return r;
      }
      h = handler;
    }
    if (h) return h(req);
    HttpReply r;
    r.status = 404;
    return r;
  }

  asio::awaitable<void> serve(tcp::socket socket, std::size_t index) {
    try {
      if (auto* ctx = listener.tls()) {
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *ctx);
        co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
        co_await session(stream, index);
      } else {
        beast::tcp_stream stream(std::move(socket));
        co_await session(stream, index);
      }
    } catch (const std::exception&) {
    }
  }

  template <class Stream>
  asio::awaitable<void> session(Stream& stream, std::size_t index) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(256 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto& req = parser.get();
      HttpRequest rec{std::string(req.method_string()), std::string(req.target()), to_headers(req), req.body(), index};
      const bool keep_alive = req.keep_alive();
      recorder.update([&](std::vector<HttpRequest>& all) { all.push_back(rec); });
      HttpReply reply = reply_for(rec);
      if (reply.delay.count() > 0) co_await pause(reply.delay);
      switch (reply.fault) {
        case HttpReply::Fault::Stall:
          co_await wait_forever();
          co_return;
        case HttpReply::Fault::Close:
          beast::get_lowest_layer(stream).socket().close();
          co_return;
        case HttpReply::Fault::Truncate: {
          std::string raw = "HTTP/1.1 " + std::to_string(reply.status) + " Whatever\r\n";
          for (const auto& [k, v] : reply.headers) raw += k + ": " + v + "\r\n";
          raw += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
          raw += reply.body.substr(0, reply.body.size() / 2);
          co_await asio::async_write(stream, asio::buffer(raw), asio::use_awaitable);
          beast::get_lowest_layer(stream).socket().close();
          co_return;
        }
        case HttpReply::Fault::None:
          break;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      for (const auto& [k, v] : reply.headers) res.set(k, v);
      res.body() = std::move(reply.body);
      res.keep_alive(keep_alive);
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::use_awaitable);
      if (!keep_alive) {
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both);
        co_return;
      }
    }
  }
};

FakeHttpServer::FakeHttpServer(TlsMode tls) : impl_(std::make_unique<Impl>(tls)) {}
FakeHttpServer::~FakeHttpServer() = default;

void FakeHttpServer::enqueue(HttpReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->queue.push_back(std::move(reply));
}
void FakeHttpServer::set_handler(std::function<HttpReply(const HttpRequest&)> handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}
std::uint16_t FakeHttpServer::port() const { return impl_->listener.port(); }
std::string FakeHttpServer::url(const std::string& path) const { return impl_->listener.url("http", "https", path); }
std::size_t FakeHttpServer::connection_count() const { return impl_->listener.accepted(); }
std::vector<HttpRequest> FakeHttpServer::requests() const { return impl_->recorder.copy(); }
bool FakeHttpServer::wait_until(const std::function<bool(const std::vector<HttpRequest>&)>& pred,
                                std::chrono::milliseconds timeout) const {
  return impl_->recorder.wait_until(pred, timeout);
}

}  // namespace test_support
