/*
 * Drives HttpClient against local fake servers and checks both sides of each exchange: what the
 * caller gets back and what the server saw. A test queues replies or sets a handler, sends through
 * the coroutine or the blocking call, then inspects the recorded requests and connection count. An
 * HTTP error status comes back as an ordinary response, while a failure to complete the exchange
 * is thrown as TransportError with a kind. The TLS cases rely on the test CA, which is trusted
 * once before the first test.
 */
#include "net/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "rt/task.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_certs.hpp"

namespace {

using namespace test_support;
using namespace std::chrono_literals;
using net::HttpClient;
using net::TransportError;
using testing::HasSubstr;

class HttpClientTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { trust_test_ca(); }
  // Every test gets a new client, so no open connection carries over from one test to the next and
  // the connection counts start from zero.
  HttpClient client;
};

TEST_F(HttpClientTest, JsonRequestOverTls) {
  FakeHttpServer server(TlsMode::Localhost);
  auto reply = HttpReply::json(201, R"({"summary":"ok"})");
  reply.headers["X-Request-Id"] = "r1";
  server.enqueue(reply);

  // ordered_json keeps the keys as inserted, so the body must arrive with "b" before "a"; a
  // sorting JSON type would swap them.
  auto request = net::HttpRequest::json("POST", server.url("/v1/summary"), nlohmann::ordered_json{{"b", 1}, {"a", 2}});
  request.headers.emplace_back("Authorization", "Bearer secret");
  const auto response = rt::block_on(client.send(std::move(request)));
  EXPECT_EQ(response.status, 201);
  EXPECT_TRUE(response.success());
  // The reply named this header X-Request-Id, so the lookup must ignore case.
  EXPECT_EQ(response.header("x-request-id"), "r1");
  EXPECT_EQ(response.body, R"({"summary":"ok"})");

  const auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/summary");
  EXPECT_EQ(seen.headers.at("content-type"), "application/json");
  EXPECT_EQ(seen.headers.at("authorization"), "Bearer secret");
  EXPECT_EQ(seen.body, R"({"b":1,"a":2})");
}

TEST_F(HttpClientTest, ErrorStatusesAreResponses) {
  FakeHttpServer server;
  server.enqueue(HttpReply::json(429, R"({"error":"rate_limited"})"));
  // A 429 must not throw: the caller needs the status and the body to tell why the service
  // refused.
  const auto response = client.send_blocking({.url = server.url("/x")});
  EXPECT_EQ(response.status, 429);
  EXPECT_FALSE(response.success());
  EXPECT_EQ(response.reason(), "Too Many Requests");
  EXPECT_EQ(response.body, R"({"error":"rate_limited"})");
}

TEST_F(HttpClientTest, MultipartPartsInOrder) {
  FakeHttpServer server;
  server.enqueue(HttpReply::json(200, R"({"text":"hi"})"));
  net::HttpRequest request{.method = "POST", .url = server.url("/v1/audio/transcriptions")};
  // The file part contains NUL bytes, so its length is given outright: 4 + 4 + 4 = 12. Built from
  // the literal alone, the string would end after "RIFF".
  request.multipart = {{"model", "whisper-1", {}, {}},
                       {"response_format", "json", {}, {}},
                       {"file", std::string("RIFF\0\0\0\0WAVE", 12), "utterance.wav", "audio/wav"}};
  EXPECT_EQ(client.send_blocking(request).status, 200);

  const auto seen = server.requests().at(0);
  EXPECT_THAT(seen.headers.at("content-type"), testing::StartsWith("multipart/form-data; boundary="));
  const auto& body = seen.body;
  const auto model = body.find("name=\"model\"");
  const auto format = body.find("name=\"response_format\"");
  const auto file = body.find("name=\"file\"; filename=\"utterance.wav\"\r\nContent-Type: audio/wav");
  // A missing part gives npos, the largest value, which could satisfy the order checks below, so
  // presence is asserted first.
  ASSERT_NE(model, std::string::npos);
  ASSERT_NE(format, std::string::npos);
  ASSERT_NE(file, std::string::npos);
  EXPECT_LT(model, format);
  EXPECT_LT(format, file);
  EXPECT_NE(body.find(std::string("RIFF\0\0\0\0WAVE", 12)), std::string::npos);
}

TEST_F(HttpClientTest, ConnectionsAreReusedUnlessFreshIsAsked) {
  FakeHttpServer server(TlsMode::Localhost);
  server.set_handler([](const HttpRequest&) { return HttpReply::json(200, "{}"); });
  for (int i = 0; i < 3; ++i) client.send_blocking({.url = server.url("/a")});
  EXPECT_EQ(server.connection_count(), 1u);
  // The first three requests share one connection. Each fresh request opens its own, even with
  // that one idle, so the count goes from 1 to 3 while the requests reach 5.
  for (int i = 0; i < 2; ++i) client.send_blocking({.url = server.url("/healthz"), .fresh_connection = true});
  EXPECT_EQ(server.connection_count(), 3u);
  EXPECT_EQ(server.requests().size(), 5u);
}

TEST_F(HttpClientTest, TransportFailuresAreClassified) {
  FakeHttpServer stalled;
  stalled.enqueue(HttpReply{.fault = HttpReply::Fault::Stall});
  FakeHttpServer closing;
  closing.enqueue(HttpReply{.fault = HttpReply::Fault::Close});
  FakeHttpServer truncating;
  truncating.enqueue(HttpReply{.body = std::string(100, 'x'), .fault = HttpReply::Fault::Truncate});
  FakeHttpServer other_host(TlsMode::OtherHost);
  FakeHttpServer unknown_ca(TlsMode::UnknownCa);
  std::string gone_url;
  {
    // This server lives only inside the block. Its address is kept, but nothing listens there
    // afterwards, so connecting fails.
    FakeHttpServer gone;
    gone_url = gone.url("/");
  }

  struct Case {
    std::string url;
    TransportError::Kind kind;
    std::chrono::milliseconds timeout = 20s;  // only the stall should meet its limit, even on a busy machine
  };
  const Case cases[] = {
      {stalled.url("/"), TransportError::Kind::Timeout, 100ms}, {closing.url("/"), TransportError::Kind::Other},
      {truncating.url("/"), TransportError::Kind::Other},       {other_host.url("/"), TransportError::Kind::Tls},
      {unknown_ca.url("/"), TransportError::Kind::Tls},         {gone_url, TransportError::Kind::Connect},
  };
  for (const auto& c : cases) {
    try {
      // Both certificate cases must count as Tls and not as Connect, so that a caller can tell a
      // server it cannot verify from one it cannot reach.
      client.send_blocking({.url = c.url, .timeout = c.timeout});
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << c.url << " succeeded";
    } catch (const TransportError& e) {
      EXPECT_EQ(e.transport_kind(), c.kind) << c.url << ": " << e.what();
      EXPECT_THAT(e.what(), testing::StartsWith("http: "));
      EXPECT_EQ(e.kind(), OvError::Kind::Http);
    }
  }
}

// A value that would end its header line early never leaves the process; a tab is a legal blank.
TEST_F(HttpClientTest, HeaderValuesWithLineBreaksOrNulAreRefusedBeforeConnecting) {
  FakeHttpServer server;
  server.set_handler([](const HttpRequest&) { return HttpReply::json(200, "{}"); });
  // The last value needs its length of 10, or it would stop at the NUL and become the valid
  // "Bearer k".
  for (const std::string& bad :
       {std::string("Bearer k\nX-Injected: 1"), std::string("Bearer k\r"), std::string("Bearer k\0x", 10)}) {
    net::HttpRequest request{.url = server.url("/x")};
    request.headers.emplace_back("Authorization", bad);
    try {
      client.send_blocking(request);
      ADD_FAILURE() << "sent";
    } catch (const TransportError& e) {
      // The message names the header but leaves out its value, which keeps a credential out of
      // error texts and logs.
      EXPECT_STREQ(e.what(), "http: header Authorization has an invalid value: it contains CR, LF or NUL");
    }
  }
  // The server was ready to answer, so zero connections shows that the check comes before any
  // network use.
  EXPECT_EQ(server.connection_count(), 0u);
  net::HttpRequest tabbed{.url = server.url("/x")};
  tabbed.headers.emplace_back("Authorization", "Bearer\tk");
  EXPECT_EQ(client.send_blocking(tabbed).status, 200);
}

}  // namespace
