#pragma once
// A scripted WebSocket peer on 127.0.0.1, plain or TLS, for client tests.
//
// Every accepted connection plays a script: how to answer the upgrade, then a list of steps
// (send frames, wait for the client's frames, close, drop the TCP connection, stall). After the
// steps the peer keeps reading and recording until the client goes. Everything the client sent
// (upgrade request, frames, close) is recorded per connection.
//
// Runs its own I/O thread, independent of the application's runtime.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/http_types.hpp"
#include "support/test_certs.hpp"

namespace test_support {

struct WsFrame {
  bool binary = false;
  std::string data;
  std::chrono::steady_clock::time_point at;
};

struct WsConnection {
  std::string target;  // path and query of the upgrade request
  Headers headers;     // the upgrade request's headers
  bool upgraded = false;
  std::vector<WsFrame> frames;
  std::optional<std::uint16_t> close_code;  // the client's close frame, if one came
  bool ended = false;                       // the connection is over on the server side
};

namespace ws {

struct Step;
// Reacts to one frame of the client with further steps (see on_each_frame).
using FrameHandler = std::function<std::vector<Step>(const WsFrame&)>;

struct Step {
  enum class Kind { SendText, SendBinary, SendRaw, Ping, Close, Drop, Reset, Stall, Sleep, AwaitFrames, OnEachFrame };
  Kind kind;
  std::string data;
  std::uint16_t code = 0;
  std::chrono::milliseconds duration{0};
  std::size_t count = 0;
  FrameHandler handler;
};

Step send_text(std::string text);
Step send_binary(std::string bytes);
// Bytes written straight to the transport: e.g. something that is not a WebSocket frame.
Step send_raw(std::string bytes);
Step ping();
// A close frame with code and reason; the peer then waits for the client's close.
Step close(std::uint16_t code = 1000, std::string reason = {});
// Ends the TCP connection without a close frame.
Step drop();
// Aborts the TCP connection (RST), without a close frame.
Step reset();
// Stops reading and writing; the connection stays open until the server goes.
Step stall();
Step sleep(std::chrono::milliseconds duration);
// Reads until the client has sent `count` frames on this connection in all.
Step await_frames(std::size_t count);
// From here on, every frame of the client runs the steps `handler` returns for it.
Step on_each_frame(FrameHandler handler);

}  // namespace ws

struct WsScript {
  enum class Upgrade {
    Accept,  // answer 101 and play the steps
    Refuse,  // answer with `refuse_status` and `refuse_body`, then close
    Stall,   // read the request, never answer
    Drop,    // read the request, close the TCP connection
  };
  Upgrade upgrade = Upgrade::Accept;
  // Decides an accepted upgrade from its target and headers: a status other than 101 refuses it
  // with that status and `refuse_body`.
  std::function<int(const std::string& target, const Headers& headers)> admit{};
  int refuse_status = 401;
  std::string refuse_body{};
  Headers response_headers{};  // added to the 101 (or refusal) response
  std::vector<ws::Step> steps{};
};

class FakeWsServer {
 public:
  explicit FakeWsServer(TlsMode tls = TlsMode::Plain);
  ~FakeWsServer();
  FakeWsServer(const FakeWsServer&) = delete;
  FakeWsServer& operator=(const FakeWsServer&) = delete;

  // The script for every connection.
  void set_script(WsScript script);
  // Scripts by connection order; the last one serves every further connection.
  void set_scripts(std::vector<WsScript> scripts);

  std::uint16_t port() const;
  // "ws://127.0.0.1:{port}{path}", or "wss://localhost:{port}{path}" with TLS.
  std::string url(const std::string& path = "/") const;

  std::size_t connection_count() const;
  std::vector<WsConnection> connections() const;
  // Waits until `pred` holds for the recorded connections; false on time-out.
  bool wait_until(const std::function<bool(const std::vector<WsConnection>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
