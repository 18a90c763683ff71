/*
 * Builds the steps of a script and runs the server that plays them. The listener hands each
 * accepted socket and its index to serve, which runs a TLS or plain session; that session calls
 * back into Impl for its script and to fill in its record. Scripts have a mutex of their own, so a
 * test can replace them while sessions run. A session copies its script once, after reading the
 * upgrade request, so a later change does not reach it.
 */
#include "support/fake_ws_server.hpp"

#include "support/fake_ws_session.hpp"

namespace test_support {

namespace ws {

namespace {

Step make(Step::Kind kind, std::string data = {}) {
  Step s;
  s.kind = kind;
  s.data = std::move(data);
  return s;
}

}  // namespace

Step send_text(std::string text) { return make(Step::Kind::SendText, std::move(text)); }
Step send_binary(std::string bytes) { return make(Step::Kind::SendBinary, std::move(bytes)); }
Step send_raw(std::string bytes) { return make(Step::Kind::SendRaw, std::move(bytes)); }
Step ping() { return make(Step::Kind::Ping); }
Step close(std::uint16_t code, std::string reason) {
  Step s = make(Step::Kind::Close, std::move(reason));
  s.code = code;
  return s;
}
Step drop() { return make(Step::Kind::Drop); }
Step reset() { return make(Step::Kind::Reset); }
Step stall() { return make(Step::Kind::Stall); }
Step sleep(std::chrono::milliseconds duration) {
  Step s = make(Step::Kind::Sleep);
  s.duration = duration;
  return s;
}
Step await_frames(std::size_t count) {
  Step s = make(Step::Kind::AwaitFrames);
  s.count = count;
  return s;
}
Step on_each_frame(FrameHandler handler) {
  Step s = make(Step::Kind::OnEachFrame);
  s.handler = std::move(handler);
  return s;
}

}  // namespace ws

using namespace detail;

struct FakeWsServer::Impl final : WsSessionHost {
  std::mutex script_mutex;
  // Never empty: script_for subtracts one from the size.
  std::vector<WsScript> scripts{WsScript{}};
  Recorder<WsConnection> recorder;
  // Declared last and so destroyed first, because its callback reaches the members above through
  // `this`.
  Listener listener;

  explicit Impl(TlsMode mode) : listener(mode) {
    listener.start([this](tcp::socket s, std::size_t i) { return serve(std::move(s), i); });
  }

  WsScript script_for(std::size_t index) override {
    std::lock_guard lock(script_mutex);
    // With two scripts, connection 0 gets the first, and connections 1 and 5 both get the second.
    return scripts[std::min(index, scripts.size() - 1)];
  }

  void record(std::size_t index, const std::function<void(WsConnection&)>& f) override {
    recorder.update([&](std::vector<WsConnection>& all) {
      // Connections may report out of order: index 3 on an empty record makes four entries, the
      // first three still at their defaults.
      if (all.size() <= index) all.resize(index + 1);
      f(all[index]);
    });
  }

  asio::awaitable<void> serve(tcp::socket socket, std::size_t index) {
    // Creates the entry up front, so a connection that fails in its TLS handshake is still listed.
    record(index, [](WsConnection&) {});
    try {
      if (auto* ctx = listener.tls()) {
        co_await serve_ws_tls(std::move(socket), *ctx, index, *this);
      } else {
        co_await serve_ws_plain(std::move(socket), index, *this);
      }
    } catch (const std::exception&) {
    }
    // Reached after a normal return and after a caught exception alike, so waiting for `ended`
    // works however the session finished.
    record(index, [](WsConnection& c) { c.ended = true; });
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
