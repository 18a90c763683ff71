/*
 * Opens Doubao connections to a fake TLS peer and checks how the handshake ends: with a started
 * session, or with an error text. The fixture writes a session file holding the peer's address and
 * token, loads it into the global service state, and lets doubao_handshake find its route from
 * there. Each case gives the peer a script of answers. The exact error texts matter, because
 * doubao_terminal_message later decides from such texts whether retrying makes sense.
 */
#include "pipeline/s2s/doubao_realtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "diagnostics/capture_log.hpp"
#include "pipeline/live_audio/live_audio.hpp"
#include "relay/state.hpp"
#include "service/session.hpp"
#include "support/pipeline/fake_ast_peer.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace test_support;
using namespace std::chrono_literals;
using pipeline::s2s::DoubaoStarted;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr const char* kToken = "tok-doubao";

// A header value is taken whole or not at all: one character outside visible ASCII, space and tab
// turns the entire id into "-", as does a missing header.
TEST(DoubaoLogId, KeepsOnlyVisibleAsciiAndTabs) {
  const struct {
    std::optional<std::string> header;
    std::string expected;
  } cases[] = {
      {"2026-abc 01", "2026-abc 01"},
      {"a\tb~", "a\tb~"},
      {"log\xC3\xA9", "-"},
      {"a\nb", "-"},
      {"a\x7F", "-"},
      {std::nullopt, "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(pipeline::s2s::doubao_log_id(c.header), c.expected);
  EXPECT_EQ(pipeline::s2s::close_frame_rendering(pipeline::WsCloseFrame{4000, "idle_timeout"}),
            "code 4000 reason idle_timeout");
  EXPECT_EQ(pipeline::s2s::close_frame_rendering(std::nullopt), "no close frame");
}

// The managed session points at the fake route; the relay state stays at its default, so the
// session's own address is the base.
struct DoubaoHandshakeTest : ::testing::Test {
  // The client has to trust the test certificate authority before the first TLS connection, and
  // once for the suite is enough.
  static void SetUpTestSuite() { trust_test_ca(); }
  void SetUp() override {
    // Service and relay state are global to the process, so they are cleared before and after each
    // test to keep one session from reaching the next.
    service::testing::reset();
    relay::testing::reset();
    const auto dir = tmp.path() / "data";
    std::filesystem::create_directories(dir);
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // load_session reads it.
    std::ofstream(dir / std::string(service::kSessionFileName))
        << nlohmann::json{{"endpoint", peer.endpoint()}, {"token", kToken}}.dump();
    service::load_session(dir, peer.endpoint());
  }
  void TearDown() override {
    service::testing::reset();
    relay::testing::reset();
  }

  // The hand-shake's session, or its error text.
  std::variant<DoubaoStarted, std::string> handshake(std::string_view mode = "s2s") {
    // `tx` stays in scope until the handshake returns, so the audio queue is still open while it
    // runs.
    auto [tx, rx] = pipeline::live_audio::channel();
    pipeline::live_audio::Diagnostics diag("Outgoing", "doubao", rx.shared());
    return rt::block_on(pipeline::s2s::doubao_handshake(diag, {mode, "zh", "en", options, *running, timing}));
  }
  // A handshake that succeeds where an error was expected shows up as the text "started" in the
  // failed comparison, instead of throwing from the variant.
  std::string error(std::string_view mode = "s2s") {
    auto r = handshake(mode);
    return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "started";
  }

  TempDir tmp;
  FakeAstPeer peer{kToken, TlsMode::Localhost};
  pipeline::s2s::DoubaoOptions options;
  pipeline::s2s::RunningFlag running = std::make_shared<std::atomic<bool>>(true);
  // Short, so that the case in which the peer never answers finishes quickly. A test that needs
  // the wait itself raises the limit.
  pipeline::s2s::DoubaoTiming timing{.start_limit = 300ms};
};

TEST_F(DoubaoHandshakeTest, StartsAfterSessionStartedWithTheRequestAndLogId) {
  const struct {
    std::string mode;
    AstLogId log_id;
    std::string expected_log_id;
  } cases[] = {
      {"s2s", AstLogId::Valid, kAstLogId},
      {"s2t", AstLogId::NonAscii, "-"},
      {"s2t", AstLogId::Missing, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    diagnostics::testing::CaptureLog log;
    // Events before SessionStarted are not the start.
    peer.set_scripts({AstScript{
        .log_id = c.log_id,
        .on_start = {ws::send_text("{}"), ast_send({.event = 650}), ast_send({.event = 150, .status = 20000000})}}});
    // The peer keeps its sessions across the loop, so each round looks only at the one added after
    // this count.
    const std::size_t before = peer.sessions().size();
    auto r = handshake(c.mode);
    // The error text is read only when the assertion fails, which is also the only time the
    // variant holds a string.
    ASSERT_TRUE(std::holds_alternative<DoubaoStarted>(r)) << std::get<std::string>(r);
    const auto& started = std::get<DoubaoStarted>(r);
    EXPECT_EQ(started.log_id, c.expected_log_id);
    EXPECT_THAT(started.session_id, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"));
    EXPECT_TRUE(log.contains("server_logid=" + c.expected_log_id));
    const auto sessions = peer.sessions();
    ASSERT_EQ(sessions.size(), before + 1);
    ASSERT_EQ(sessions.back().requests.size(), 1u);
    EXPECT_EQ(sessions.back().requests[0].mode, c.mode);
    // The id is made on the client's side, and the peer must see the same one that is handed back
    // to the caller.
    EXPECT_EQ(sessions.back().requests[0].session_id, started.session_id);
    EXPECT_TRUE(sessions.back().violations.empty());
  }
}

TEST_F(DoubaoHandshakeTest, EveryFailureBeforeSessionStartedHasItsText) {
  // Refusals by the service are compared in full. For "decode: " and "recv: " only the prefix
  // counts, since the rest describes the particular low-level failure.
  const struct {
    std::string name;
    AstScript script;
    ::testing::Matcher<std::string> error;
  } cases[] = {
      {"no answer", {.on_start = {}}, "timed out waiting for SessionStarted"},
      {"SessionFailed", {.on_start = {ast_send({.event = 153})}}, "SessionFailed during start"},
      {"failing status",
       {.on_start = {ast_send({.event = 150, .status = 45000001, .message = "invalid request"})}},
       "session start failed (45000001): invalid request"},
      {"close frame", {.on_start = {ws::close(4000, "quota")}}, "rejected: code 4000 reason quota"},
      {"garbage", {.on_start = {ws::send_binary("\xFF\xFF\xFF")}}, StartsWith("decode: ")},
      {"stream end", {.on_start = {ws::drop()}}, StartsWith("recv: ")},
      {"upgrade refused",
       {.upgrade = WsScript::Upgrade::Refuse, .refuse_status = 401},
       "connect: HTTP error: 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.set_scripts({c.script});
    EXPECT_THAT(error(), c.error);
  }
}

TEST_F(DoubaoHandshakeTest, BridgeStopWhileWaitingForTheStart) {
  // Well above the time the stop needs, so the result can't be the start timeout.
  timing.start_limit = 10s;
  peer.set_scripts({AstScript{.on_start = {}}});
  std::thread stopper([this] {
    peer.wait_until([](const std::vector<AstSession>& s) { return !s.empty() && !s[0].requests.empty(); });
    // The peer has the request before the client's send step has returned; give it that moment.
    std::this_thread::sleep_for(100ms);
    // The handshake holds a reference to this same flag and has to notice the change while it
    // waits for an answer that never comes.
    running->store(false);
  });
  EXPECT_EQ(error(), "bridge stopped");
  stopper.join();
}

TEST_F(DoubaoHandshakeTest, TheManagedRequestsErrorIsReturnedUnchanged) {
  // Dropping the loaded session leaves no route to connect to. The text must come back without a
  // "connect: " prefix, because no connection was tried.
  service::testing::reset();
  EXPECT_EQ(error(), service::kNotConfigured);
}

}  // namespace
