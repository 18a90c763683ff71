/*
 * Chooses the reply for each request and ties the listener, the recorder and the sessions
 * together. The listener's I/O thread runs the sessions, which call back into Impl, while the test
 * thread fills the queue and reads the records; one mutex guards the queue and handler, the
 * recorder has its own.
 */
#include "support/fake_http_server.hpp"

#include <deque>

#include "support/fake_http_session.hpp"

namespace test_support {

using namespace detail;

HttpReply HttpReply::json(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.headers["Content-Type"] = "application/json";
  r.body = std::move(body);
  return r;
}

struct FakeHttpServer::Impl final : HttpSessionHost {
  std::mutex mutex;
  std::deque<HttpReply> queue;
  std::function<HttpReply(const HttpRequest&)> handler;
  Recorder<HttpRequest> recorder;
  // Declared last, so destroyed first: its destructor joins the I/O thread before the queue,
  // handler and recorder that the sessions use go away.
  Listener listener;

  explicit Impl(TlsMode mode) : listener(mode) {
    listener.start([this](tcp::socket s, std::size_t i) { return serve(std::move(s), i); });
  }

  HttpReply reply_for(const HttpRequest& req) override {
    std::function<HttpReply(const HttpRequest&)> h;
    {
      std::lock_guard lock(mutex);
      if (!queue.empty()) {
        HttpReply r = std::move(queue.front());
        queue.pop_front();
        return r;
      }
      // Copied so that it runs without the lock; a handler may then call enqueue() or
      // set_handler() without deadlocking.
      h = handler;
    }
    if (h) return h(req);
    HttpReply r;
    r.status = 404;
    return r;
  }

  void record(const HttpRequest& req) override {
    recorder.update([&](std::vector<HttpRequest>& all) { all.push_back(req); });
  }

  // A failed handshake or write throws and ends here, closing that one connection while the
  // listener goes on accepting.
  asio::awaitable<void> serve(tcp::socket socket, std::size_t index) {
    try {
      if (auto* ctx = listener.tls()) {
        co_await serve_http_tls(std::move(socket), *ctx, index, *this);
      } else {
        co_await serve_http_plain(std::move(socket), index, *this);
      }
    } catch (const std::exception&) {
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
