/*
 * Exercises connect_ws against local servers: a full exchange over TLS, refused certificates and
 * handshakes, connections lost in mid-stream, and attempts that guarded() has to give up. The
 * tests run a coroutine to its end with block_on and check afterwards what it returned or the text
 * of the OvError it threw. For the last test getaddrinfo is replaced for the whole program, and
 * one host name blocks there until the test releases it; the lookup and the test share that state
 * under a mutex.
 */
#include "pipeline/ws/connect_ws.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netdb.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "error/ov_error.hpp"
#include "pipeline/live_audio/guarded.hpp"
#include "rt/task.hpp"
#include "support/fake_ws_server.hpp"
#include "support/test_certs.hpp"

namespace {

// A name server that never answers for one name until the test lets it go (at most 10 s).
struct StalledLookups {
  // Guards the three values below, which are written by the threads doing lookups and read by the
  // test.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool released = false;
  bool finished = false;
};

// Built on the first call, so the replaced getaddrinfo finds it ready even if something looks up a
// name during static initialization.
StalledLookups& stalled() {
  static StalledLookups s;
  return s;
}

// The .invalid domain is reserved, so the name cannot clash with a real host.
constexpr std::string_view kStalledHost = "stalled-name.invalid";

}  // namespace

// Takes the place of the C library's lookup for this test program; other names go to the real one.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  if (node != nullptr && std::string_view(node) == kStalledHost) {
    auto& s = stalled();
    std::unique_lock lock(s.mu);
    // The count goes up before the wait begins, and waiters are told, so a test can tell that a
    // lookup is now blocked.
    ++s.started;
    s.cv.notify_all();
    // The wait gives up the mutex, so the test can read the state and set `released` meanwhile.
    // The 10 s bound lets the program end even if a test fails to release it.
    s.cv.wait_for(lock, std::chrono::seconds(10), [&] { return s.released; });
    s.finished = true;
    return EAI_AGAIN;
  }
  using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  // RTLD_NEXT finds the next definition after this one, which is the C library's; a plain call by
  // name would come back here and recurse. The static keeps the search to the first use.
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return real(node, service, hints, res);
}

namespace {

using namespace test_support;
using pipeline::connect_ws;
using pipeline::WsMessage;

class ConnectWs : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Only the test CA is added; the unrelated CA of UnknownCa stays untrusted.
    trust_test_ca();
  }
};

// Returns the error text of a failed connect, or "connected", which matches none of the expected
// errors, so an unexpected success fails the check. The URL is passed by value and so lives in the
// coroutine's own frame.
std::string connect_error(const std::string& url) {
  return rt::block_on([](std::string u) -> rt::Task<std::string> {
    try {
      co_await connect_ws(u);
    } catch (const OvError& e) {
      co_return std::string(e.what());
    }
    co_return std::string("connected");
  }(url));
}

TEST_F(ConnectWs, TlsExchangeWithHeadersBothWays) {
  FakeWsServer server(TlsMode::Localhost);
  WsScript script;
  script.response_headers["X-Tt-Logid"] = "abc123";
  // The explicit length 3 is needed because the data holds a zero byte, where a plain C string
  // would end. Waiting for two frames makes the server receive both client messages before it goes
  // on.
  script.steps = {ws::send_text("hello"), ws::await_frames(2), ws::send_binary(std::string("\x01\x00\x02", 3)),
                  ws::close(4000, "bye")};
  server.set_script(script);

  // Assertions stay outside the coroutine: g++ 12 miscompiles string literals held across co_await.
  struct Seen {
    pipeline::WsResponse response;
    std::vector<WsMessage> messages;
  };
  const Seen seen = rt::block_on([&]() -> rt::Task<Seen> {
    Seen out;
    pipeline::WsRequest request{server.url("/v1/translate?companion=1"), {{"Authorization", "Bearer t0ken"}}};
    auto opened = co_await connect_ws(std::move(request));
    out.response = opened.second;
    out.messages.push_back(co_await opened.first.read());
    co_await opened.first.send_text(std::string(3, 'a'));
    co_await opened.first.send_binary(std::string(1, '\xff'));
    out.messages.push_back(co_await opened.first.read());
    // A close frame is delivered as an ordinary message with its code and reason; it does not make
    // the read throw.
    out.messages.push_back(co_await opened.first.read());
    co_return out;
  }());
  EXPECT_EQ(seen.response.status, 101);
  // The server sent the name as "X-Tt-Logid", so this lookup has to ignore case.
  EXPECT_EQ(seen.response.header("x-tt-logid"), "abc123");
  ASSERT_EQ(seen.messages.size(), 3u);
  EXPECT_EQ(seen.messages[0].kind, WsMessage::Kind::Text);
  EXPECT_EQ(seen.messages[0].data, "hello");
  EXPECT_EQ(seen.messages[1].kind, WsMessage::Kind::Binary);
  EXPECT_EQ(seen.messages[1].data, std::string("\x01\x00\x02", 3));
  EXPECT_EQ(seen.messages[2].kind, WsMessage::Kind::Close);
  ASSERT_TRUE(seen.messages[2].close.has_value());
  EXPECT_EQ(seen.messages[2].close->code, 4000);
  EXPECT_EQ(seen.messages[2].close->reason, "bye");

  // The server keeps its record while the connection runs, so the frames are read only once it has
  // marked the connection as ended.
  ASSERT_TRUE(server.wait_until([](const auto& c) { return !c.empty() && c[0].ended; }));
  const auto c = server.connections().at(0);
  EXPECT_EQ(c.target, "/v1/translate?companion=1");
  EXPECT_EQ(c.headers.at("authorization"), "Bearer t0ken");
  // The port belongs in the Host header because it is not the default one for TLS.
  EXPECT_EQ(c.headers.at("host"), "localhost:" + std::to_string(server.port()));
  ASSERT_EQ(c.frames.size(), 2u);
  EXPECT_FALSE(c.frames[0].binary);
  EXPECT_EQ(c.frames[0].data, "aaa");
  EXPECT_TRUE(c.frames[1].binary);
}

TEST_F(ConnectWs, CertificateChecks) {
  FakeWsServer other_host(TlsMode::OtherHost);
  FakeWsServer unknown_ca(TlsMode::UnknownCa);
  EXPECT_THAT(connect_error(other_host.url()), testing::StartsWith("TLS error: "));
  EXPECT_THAT(connect_error(unknown_ca.url()), testing::StartsWith("TLS error: "));
  // The server may have no record of a connection that failed during TLS, so the first entry is
  // looked at only if there is one; if there is, it must not have reached the upgrade.
  EXPECT_FALSE(other_host.connections().empty() ? false : other_host.connections()[0].upgraded);
}

TEST_F(ConnectWs, HandshakeAndTransportFailures) {
  FakeWsServer refused;
  WsScript refuse;
  refuse.upgrade = WsScript::Upgrade::Refuse;
  refuse.refuse_status = 401;
  refuse.refuse_body = R"({"error":"unauthorized"})";
  refused.set_script(refuse);
  EXPECT_EQ(connect_error(refused.url("/v1/translate")), "HTTP error: 401 Unauthorized");

  FakeWsServer dropped;
  WsScript drop;
  drop.upgrade = WsScript::Upgrade::Drop;
  dropped.set_script(drop);
  EXPECT_THAT(connect_error(dropped.url()), testing::StartsWith("IO error: "));

  std::uint16_t closed_port;
  {
    // A short-lived server supplies a port number that was just free to use. It is shut down at
    // the end of the block, before the connect, so nothing of this test listens there.
    FakeWsServer gone;
    closed_port = gone.port();
  }
  EXPECT_THAT(connect_error("ws://127.0.0.1:" + std::to_string(closed_port) + "/"), testing::StartsWith("IO error: "));
  // The scheme is rejected as a URL error, which keeps it apart from the IO error a failed
  // connection gives.
  EXPECT_THAT(connect_error("http://127.0.0.1:1/"), testing::StartsWith("URL error: "));
}

TEST_F(ConnectWs, PeerDroppingMidStreamFailsTheRead) {
  // Closed (FIN) and aborted (RST) connections, both without a close frame.
  FakeWsServer server;
  // The two scripts serve the two attempts in turn. The server waits for one frame before it
  // breaks off, so the client's send comes first and the failure shows up in the read after it.
  server.set_scripts({WsScript{.steps = {ws::send_text("x"), ws::await_frames(1), ws::drop()}},
                      WsScript{.steps = {ws::send_text("x"), ws::await_frames(1), ws::reset()}}});
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto got = rt::block_on([](std::string url) -> rt::Task<std::pair<std::string, std::string>> {
      auto opened = co_await connect_ws(std::move(url));
      auto first = co_await opened.first.read();
      co_await opened.first.send_text(std::string(1, 'y'));
      std::string error;
      try {
        co_await opened.first.read();
      } catch (const OvError& e) {
        error = e.what();
      }
      co_return std::pair{first.data, error};
    }(server.url()));
    EXPECT_EQ(got.first, "x");
    EXPECT_THAT(got.second, testing::StartsWith("IO error: ")) << attempt;
  }
}

TEST_F(ConnectWs, GuardedConnectGivesUpOnAPeerThatNeverAnswers) {
  // The upgrade request is read and never answered: only the time-out or the stop can end this,
  // so the handshake must honour cancellation.
  FakeWsServer silent(TlsMode::Localhost);
  silent.set_script(WsScript{.upgrade = WsScript::Upgrade::Stall});
  // Atomic because the stopper thread clears it while the connect is running.
  std::atomic<bool> running{true};
  // The flag goes in by reference, which holds because block_on does not return before the
  // coroutine has ended.
  const auto attempt = [&](std::chrono::milliseconds timeout) {
    return rt::block_on(
        [](std::atomic<bool>& run, std::string url, std::chrono::milliseconds t) -> rt::Task<std::string> {
          std::string text = "connected";
          try {
            co_await pipeline::live_audio::guarded(run, t, connect_ws(std::move(url)));
          } catch (const OvError& e) {
            text = e.what();
          }
          co_return text;
        }(running, silent.url("/"), timeout));
  };
  EXPECT_EQ(attempt(std::chrono::milliseconds(100)), "operation timed out after 100ms");

  // The second attempt has a limit of one minute, so clearing the flag after 50 ms is what ends
  // it, and the text names the stop and not the time-out.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    running.store(false);
  });
  EXPECT_EQ(attempt(std::chrono::minutes(1)), "bridge stopped");
  // The thread must be joined before it goes out of scope, or its destructor would end the
  // program.
  stopper.join();
}

TEST_F(ConnectWs, GuardedConnectGivesUpDuringAStalledNameLookup) {
  std::atomic<bool> running{true};
  const auto attempt = [&](std::chrono::milliseconds timeout) {
    return rt::block_on([](std::atomic<bool>& run, std::chrono::milliseconds t) -> rt::Task<std::string> {
      std::string text = "connected";
      try {
        co_await pipeline::live_audio::guarded(run, t, connect_ws("wss://" + std::string(kStalledHost) + "/"));
      } catch (const OvError& e) {
        text = e.what();
      }
      co_return text;
    }(running, timeout));
  };
  auto& s = stalled();
  // While `finished` is false, the blocked getaddrinfo call has not returned, so a connect that
  // has already given up cannot have waited for it.
  const auto lookup_still_stalled = [&] {
    std::lock_guard lock(s.mu);
    return !s.finished;
  };
  // This leaves the first lookup blocked on another thread, with `started` at 1.
  EXPECT_EQ(attempt(std::chrono::milliseconds(100)), "operation timed out after 100ms");
  EXPECT_TRUE(lookup_still_stalled()) << "the time-out waited for the name server";

  std::thread stopper([&] {
    std::unique_lock lock(s.mu);
    // The first attempt's lookup is already counted, so 2 means that the second one is blocked
    // too. Stopping earlier could end the attempt before its lookup began, and the case would not
    // be tested.
    s.cv.wait(lock, [&] { return s.started >= 2; });
    running.store(false);
  });
  EXPECT_EQ(attempt(std::chrono::minutes(1)), "bridge stopped");
  stopper.join();
  EXPECT_TRUE(lookup_still_stalled()) << "the stop waited for the name server";
  {
    // Lets the abandoned lookups return now instead of after their 10 s. The flag is set under the
    // mutex so that none of them can miss it between its check and its wait.
    std::lock_guard lock(s.mu);
    s.released = true;
  }
  // Both lookups may be waiting, so waking a single one would not do.
  s.cv.notify_all();
}

}  // namespace
