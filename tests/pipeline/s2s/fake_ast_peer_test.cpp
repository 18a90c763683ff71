// The managed AST peer the Doubao session tests run against: what it admits, what it records, and
// that it reports a client breaking the protocol's order rather than playing along.
#include "support/pipeline/fake_ast_peer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "error/ov_error.hpp"
#include "pipeline/s2s/doubao_options.hpp"
#include "pipeline/ws/connect_ws.hpp"
#include "rt/task.hpp"

namespace {

using namespace test_support;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace ast = pipeline::ast_proto::ast;

std::string bytes_of(const ast::TranslateRequest& r) {
  const auto b = r.encode_to_vec();
  return {b.begin(), b.end()};
}

// Builds the closing message of a session, event 102 with nothing but the session id. The peer
// records a violation when such a request carries more, which the out-of-order test provokes by
// adding audio settings to this result.
ast::TranslateRequest finish_request(const std::string& id) {
  ast::TranslateRequest r;
  r.request_meta.emplace().session_id = id;
  r.event = 102;
  return r;
}

// What one exchange showed the client. Failures arrive here as text rather than as exceptions, so
// tests compare fields.
struct Outcome {
  std::string error;  // empty when the upgrade succeeded
  std::optional<std::string> log_id;
  std::vector<int> events;  // of the responses read
};

// Connects, sends `requests` one by one and reads `replies` responses.
rt::Task<Outcome> exchange_task(std::string url, std::string bearer, std::vector<std::string> requests,
                                std::size_t replies) {
  Outcome out;
  try {
    pipeline::WsRequest request{url, {{"Authorization", bearer}}};
    auto [ws, response] = co_await pipeline::connect_ws(std::move(request));
    out.log_id = response.header("X-Tt-Logid");
    // Every request goes out before the first reply is read, so the client never waits for the
    // session to start. That lets tests send sequences a well-behaved client would not.
    for (auto& r : requests) co_await ws.send_binary(std::move(r));
    for (std::size_t i = 0; i < replies; ++i) {
      const auto m = co_await ws.read();
      const auto* d = reinterpret_cast<const std::uint8_t*>(m.data.data());
      out.events.push_back(ast::TranslateResponse::decode(std::span(d, m.data.size())).event);
    }
  } catch (const OvError& e) {
    // Values gathered before the failure stay in the outcome: a read that fails after the upgrade
    // still leaves the log id and the events read so far.
    out.error = e.what();
  }
  co_return out;
}

Outcome exchange(const FakeAstPeer& peer, const std::string& path, std::string bearer,
                 std::vector<std::string> requests, std::size_t replies) {
  std::string url = peer.endpoint();
  url.replace(0, 5, "wss");
  return rt::block_on(exchange_task(url + path, std::move(bearer), std::move(requests), replies));
}

// The certificate authority is trusted once for the suite, before any client connects over TLS,
// while each test gets a peer of its own.
struct FakeAstPeerTest : ::testing::Test {
  static void SetUpTestSuite() { trust_test_ca(); }
  FakeAstPeer peer{"tok-ast", TlsMode::Localhost};
};

TEST_F(FakeAstPeerTest, ReadsAWholeSessionWithItsOwnDecoderAndAnswersFromTheScript) {
  AstScript script;
  // Two audio requests follow, and only the second gets this answer.
  script.on_task[2] = {ast_send({.event = 651, .text = "ni"})};
  peer.set_scripts({script});
  const std::vector<float> audio{0.5f, -1.0f};
  const auto out =
      exchange(peer, "/v1/translate", "Bearer tok-ast",
               {bytes_of(pipeline::s2s::ast_start_request("sid-1", "s2t", "zh", "en", false, {})),
                bytes_of(pipeline::s2s::ast_task_request("sid-1", audio)),
                bytes_of(pipeline::s2s::ast_task_request("sid-1", audio)), bytes_of(finish_request("sid-1"))},
               3);
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.log_id, kAstLogId);
  // Only 651 comes from the script; 150 and 152 are the peer's own answers to the start and the
  // finish.
  EXPECT_THAT(out.events, ElementsAre(150, 651, 152));
  const auto sessions = peer.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].target, "/v1/translate");
  EXPECT_THAT(sessions[0].violations, IsEmpty());
  const auto& rq = sessions[0].requests;
  ASSERT_EQ(rq.size(), 4u);
  EXPECT_EQ(rq[0].event, 100);
  EXPECT_EQ(rq[0].mode, "s2t");
  EXPECT_EQ(rq[0].source_language, "zh");
  EXPECT_EQ(rq[1].event, 200);
  // Samples are scaled by 32767 and cut toward zero: 0.5 gives 16383.5 and then 16383, while -1.0
  // gives -32767, not -32768.
  EXPECT_THAT(rq[1].samples, ElementsAre(16383, -32767));
  EXPECT_EQ(rq[3].event, 102);
  for (const auto& r : rq) EXPECT_EQ(r.session_id, "sid-1");
}

TEST_F(FakeAstPeerTest, AdmitsOnlyTheTranslateRouteWithTheBearer) {
  // The last row has the right bearer on another path, so its 404 can come only from the route
  // check. No requests are passed, because the upgrade itself fails and its status shows up in the
  // error text.
  const struct {
    std::string path, bearer, status;
  } cases[] = {
      {"/v1/translate", "Bearer other", "401"},
      {"/v1/translate", "", "401"},
      {"/v1/transcribe", "Bearer tok-ast", "404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.bearer);
    EXPECT_THAT(exchange(peer, c.path, c.bearer, {}, 0).error, HasSubstr(c.status));
  }
}

TEST_F(FakeAstPeerTest, SendsTheLogIdAsScripted) {
  // A missing header must come out as no value, not as an empty string, and the two bytes outside
  // ASCII must arrive unchanged.
  const struct {
    AstLogId mode;
    std::optional<std::string> header;
  } cases[] = {
      {AstLogId::Valid, kAstLogId},
      {AstLogId::NonAscii, "logid-\xC3\xA9-0001"},
      {AstLogId::Missing, std::nullopt},
  };
  for (const auto& c : cases) {
    peer.set_scripts({AstScript{.log_id = c.mode}});
    EXPECT_EQ(exchange(peer, "/v1/translate", "Bearer tok-ast", {}, 0).log_id, c.header);
  }
}

TEST_F(FakeAstPeerTest, RecordsRequestsOutOfOrder) {
  // A valid finish except for the audio settings, which are the "more" the peer complains about.
  auto finish_with_audio = finish_request("sid-1");
  finish_with_audio.source_audio.emplace().rate = 16000;
  const std::vector<float> audio{0.1f};
  // Violations are listed in the order the peer notes them, and one request can cause several.
  // Audio as the very first request breaks two rules at once. In the second case the empty
  // on_start keeps the peer from announcing the session, so even a proper start leaves the audio
  // too early. In the third, the final audio both follows the finish and switches from sid-1 to
  // sid-2.
  const struct {
    std::string name;
    AstScript script;
    std::vector<std::string> requests;
    std::vector<std::string> violations;
  } cases[] = {
      {"audio first",
       {},
       {bytes_of(pipeline::s2s::ast_task_request("sid-1", audio))},
       {"first request is 200", "TaskRequest before SessionStarted"}},
      {"audio before SessionStarted",
       {.on_start = {}},
       {bytes_of(pipeline::s2s::ast_start_request("sid-1", "s2s", "zh", "en", true, {})),
        bytes_of(pipeline::s2s::ast_task_request("sid-1", audio))},
       {"TaskRequest before SessionStarted"}},
      // No answer to the finish: the client is gone before it could read one.
      {"finish with more, then audio",
       {.on_finish = {}},
       {bytes_of(pipeline::s2s::ast_start_request("sid-1", "s2s", "zh", "en", true, {})), bytes_of(finish_with_audio),
        bytes_of(pipeline::s2s::ast_task_request("sid-2", audio))},
       {"FinishSession carries more than the session id", "request after FinishSession", "session id changed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer for each case keeps sessions()[0] tied to that case's connection.
    FakeAstPeer p{"tok-ast", TlsMode::Localhost};
    p.set_scripts({c.script});
    // Breaking the order does not fail the client: the peer only records it, so the error stays
    // empty.
    ASSERT_EQ(exchange(p, "/v1/translate", "Bearer tok-ast", c.requests, 0).error, "");
    // The client reads no replies and may be gone before the peer has handled its last request, so
    // the violations are compared only once all requests are recorded.
    EXPECT_TRUE(p.wait_until(
        [&](const std::vector<AstSession>& s) { return !s.empty() && s[0].requests.size() == c.requests.size(); }));
    EXPECT_EQ(p.sessions()[0].violations, c.violations);
  }
}

}  // namespace
