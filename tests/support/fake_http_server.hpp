#pragma once
// A scripted HTTP/1.1 peer on 127.0.0.1, plain or TLS, for client tests.
//
// Each request is answered by the next queued reply, else by the handler, else 404. A reply can be
// delayed, withheld for ever (stall), or replaced by closing the connection. Keep-alive is honoured,
// so connection reuse shows in the connection count. Runs its own I/O thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/http_types.hpp"
#include "support/test_certs.hpp"

namespace test_support {

struct HttpRequest {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
  std::size_t connection = 0;  // index of the TCP connection it came on
};

struct HttpReply {
  enum class Fault {
    None,
    Stall,     // read the request, never answer
    Close,     // read the request, close the connection without a reply
    Truncate,  // send the headers and half the body, then close
  };
  // Every member has a default, so a reply can name only what it sets ({.status = 204}).
  int status = 200;
  Headers headers{};
  std::string body{};
  std::chrono::milliseconds delay{0};
  Fault fault = Fault::None;
  // A body sent in pieces of `chunk` bytes with `chunk_delay` before each (0: in one write).
  std::size_t chunk = 0;
  std::chrono::milliseconds chunk_delay{0};
  // false: no Content-Length; the body ends when the connection closes.
  bool content_length = true;

  static HttpReply json(int status, std::string body);
};

class FakeHttpServer {
 public:
  explicit FakeHttpServer(TlsMode tls = TlsMode::Plain);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  void enqueue(HttpReply reply);
  void set_handler(std::function<HttpReply(const HttpRequest&)> handler);

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}{path}", or "https://localhost:{port}{path}" with TLS.
  std::string url(const std::string& path = "/") const;

  std::size_t connection_count() const;
  std::vector<HttpRequest> requests() const;
  bool wait_until(const std::function<bool(const std::vector<HttpRequest>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
