#pragma once
// The part the fakes share: an acceptor on 127.0.0.1:0 served by one I/O thread, and the server's
// TLS context. Only the fakes' own sources include this (it pulls in Asio, Beast and OpenSSL).

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "support/http_types.hpp"
#include "support/test_certs.hpp"

namespace test_support::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

inline std::optional<ssl::context> make_server_tls(TlsMode mode) {
  if (mode == TlsMode::Plain) return std::nullopt;
  std::optional<ssl::context> ctx(std::in_place, ssl::context::tls_server);
  const auto files = server_cert(mode);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  ctx->use_certificate_chain_file(files.cert_pem);
  ctx->use_private_key_file(files.key_pem, ssl::context::pem);
  return ctx;
}

// Waits for ever, or until the io_context goes away.
inline asio::awaitable<void> wait_forever() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
  co_await t.async_wait(asio::use_awaitable);
}

inline asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Owns the I/O thread. `on_accept(socket, index)` runs on the I/O thread for every connection.
class Listener {
 public:
  explicit Listener(TlsMode mode) : mode_(mode), tls_(make_server_tls(mode)), acceptor_(ioc_) {
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
  }

  ~Listener() { stop(); }

  void start(std::function<asio::awaitable<void>(tcp::socket, std::size_t)> on_accept) {
    on_accept_ = std::move(on_accept);
    asio::co_spawn(ioc_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }

  // Stops the thread; the connections' coroutines and sockets die with the io_context.
  void stop() {
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t port() const { return port_; }
  TlsMode mode() const { return mode_; }
  ssl::context* tls() { return tls_ ? &*tls_ : nullptr; }

  std::string url(const char* plain_scheme, const char* tls_scheme, const std::string& path) const {
    if (mode_ == TlsMode::Plain) return std::string(plain_scheme) + "://127.0.0.1:" + std::to_string(port_) + path;
    return std::string(tls_scheme) + "://localhost:" + std::to_string(port_) + path;
  }

  std::size_t accepted() const { return accepted_.load(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      boost::system::error_code ignored;  // a client that already left is served (and fails) like any other
      socket.set_option(tcp::no_delay(true), ignored);
      const std::size_t index = accepted_.fetch_add(1);
      asio::co_spawn(ioc_, on_accept_(std::move(socket), index), asio::detached);
    }
  }

  TlsMode mode_;
  std::optional<ssl::context> tls_;
  std::function<asio::awaitable<void>(tcp::socket, std::size_t)> on_accept_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::thread thread_;
};

// Recorded state guarded by one mutex, with waiting for a condition on it.
template <class Record>
class Recorder {
 public:
  template <class F>
  void update(F&& f) {
    {
      std::lock_guard lock(mutex_);
      f(records_);
    }
    cv_.notify_all();
  }
  std::vector<Record> copy() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  bool wait_until(const std::function<bool(const std::vector<Record>&)>& pred,
                  std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return pred(records_); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Record> records_;
};

template <class Fields>
Headers to_headers(const Fields& fields) {
  Headers h;
  for (const auto& f : fields) h[std::string(f.name_string())] = std::string(f.value());
  return h;
}

}  // namespace test_support::detail
