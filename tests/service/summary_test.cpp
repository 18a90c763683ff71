/*
 * Tests the meeting summary call over TLS against a local fake server: a transcript goes out as a
 * JSON post, and a summary or an error text comes back. connect has to run first, since the call
 * takes its address and credential from the process-wide service session. Replies are queued
 * before the call and run blocks until the coroutine ends, so each test reads as a plain sequence.
 */
#include "service/summary.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/capture_log.hpp"
#include "error/ov_error.hpp"
#include "relay/state.hpp"
#include "service/session.hpp"
#include "support/temp_dir.hpp"
#include "support/fake_http_server.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::FakeHttpServer;
using test_support::HttpReply;
using test_support::TlsMode;

class SummaryTest : public ::testing::Test {
 protected:
  // Needed before the first request, because the handshake with the fake server succeeds only if
  // the client trusts the test CA.
  static void SetUpTestSuite() { test_support::trust_test_ca(); }
  void SetUp() override {
    service::testing::reset();
    relay::testing::reset();
  }
  void TearDown() override { service::testing::reset(); }
  // Without a token the endpoint is configured but the credential is missing, which must give a
  // different error from having no session at all.
  void connect(const FakeHttpServer& server, bool with_token = true) {
    service::load_session(tmp.path() / "data", server.url("/"));
    if (with_token) service::save("summary-token-9");
  }
  // The summary, or "error: " and the error text.
  static std::string run(std::string transcript, service::SummaryTimeouts timeouts = {}) {
    try {
      // The blanks around both languages are there to be trimmed: the body checked in the first
      // test holds plain "en" and "zh".
      return rt::block_on(service::summarize_meeting(std::move(transcript), " en ", "\tzh\n", timeouts));
    } catch (const OvError& e) {
      return std::string("error: ") + e.what();
    }
  }
  test_support::TempDir tmp;
  FakeHttpServer server{TlsMode::Localhost};
};

TEST_F(SummaryTest, PostsTheTrimmedTranscriptWithTheCredential) {
  connect(server);
  server.enqueue(HttpReply::json(200, R"({"summary":"  Decided things. ","model":"x"})"));
  // Trimming applies to what is sent, not to what comes back: the summary keeps its outer blanks.
  EXPECT_EQ(run("  Alice: hello\n"), "  Decided things. ");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/summary");
  EXPECT_EQ(requests[0].body, R"({"transcript":"Alice: hello","primaryLanguage":"en","secondaryLanguage":"zh"})");
  EXPECT_EQ(requests[0].headers.at("Authorization"), "Bearer summary-token-9");
  EXPECT_EQ(requests[0].headers.at("Content-Type"), "application/json");

  server.enqueue(HttpReply::json(200, R"(["Short."])"));
  // Exactly 60000 characters still pass, and the reply may also be an array holding just the
  // summary.
  EXPECT_EQ(run(std::string(60000, 'a')), "Short.");
}

TEST_F(SummaryTest, RefusalsBeforeAnyRequest) {
  EXPECT_EQ(run("x"), "error: Service is not configured");
  connect(server, false);
  EXPECT_EQ(run("x"), "error: service_unavailable: The translation service has no session credential");
  service::save("summary-token-9");
  EXPECT_EQ(run(" \n\t "), "error: summary_empty: There is nothing to summarise yet.");
  // The length is measured before trimming: one letter and 60000 blanks make 60001 and are
  // refused, though a single letter would remain.
  EXPECT_EQ(run(std::string(1, 'x') + std::string(60000, ' ')),
            "error: summary_too_large: This meeting is too long to summarise.");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SummaryTest, ReplyErrors) {
  connect(server);
  // A blank summary counts as empty, whereas a missing summary key or an array of two is an
  // invalid reply. The 502 body is not JSON, so its text follows from the status alone.
  const std::pair<HttpReply, const char*> cases[] = {
      {HttpReply::json(429, R"({"error":"summary_rate_limited"})"),
       "error: summary_rate_limited: Too many summaries. Wait a moment and try again."},
      {HttpReply::json(502, "<html>bad gateway</html>"),
       "error: service_unavailable: The translation service is unavailable."},
      {HttpReply::json(200, R"({"summary":"  \n"})"), "error: summary_empty_response: The summary came back empty."},
      {HttpReply::json(200, R"({"text":"x"})"), "error: summary_provider_error: Invalid summary response."},
      {HttpReply::json(200, R"(["a","b"])"), "error: summary_provider_error: Invalid summary response."},
  };
  diagnostics::testing::CaptureLog log;
  for (const auto& [reply, text] : cases) {
    server.enqueue(reply);
    EXPECT_EQ(run("meeting"), text);
  }
  EXPECT_TRUE(log.contains("summary rejected with 429 Too Many Requests"));
}

TEST_F(SummaryTest, TransportFailures) {
  connect(server);
  diagnostics::testing::CaptureLog log;
  server.enqueue(HttpReply{.fault = HttpReply::Fault::Stall});
  // The total limit of 80 ms runs out well before the connect limit of 1 s, so the log must show a
  // timeout that did not happen while connecting.
  EXPECT_EQ(run("meeting", {.connect = 1s, .total = 80ms}),
            "error: summary_timeout: Meeting summary request could not complete.");
  EXPECT_TRUE(log.contains("summary transport failed timeout=true connect=false"));

  // A second peer, so that a stall still queued on the first cannot answer this request.
  FakeHttpServer closing(TlsMode::Localhost);
  closing.set_handler([](const test_support::HttpRequest&) { return HttpReply{.fault = HttpReply::Fault::Close}; });
  // The session still points to the first server, so it is dropped and loaded again with the
  // second address.
  service::testing::reset();
  service::load_session(tmp.path() / "data2", closing.url("/"));
  service::save("summary-token-9");
  EXPECT_EQ(run("meeting", {.connect = 5s, .total = 5s}),
            "error: summary_connection_failed: Meeting summary request could not complete.");
  EXPECT_TRUE(log.contains("summary transport failed timeout=false"));
  EXPECT_TRUE(log.contains("op=") && log.contains("command=service_summarize_meeting failed"));
}

}  // namespace
