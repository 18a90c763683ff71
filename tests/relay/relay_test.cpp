/*
 * Tests how the latency of two routes, global and china, is measured and how one of them is
 * chosen. The RelayMath cases are pure calculations; the others run local TLS servers whose
 * replies play a route that answers, fails or stalls. Session and relay state are shared by the
 * whole process, so the fixture resets both around each test. A test typically loads the session,
 * then the relay address, runs a probe or prepare, and reads the outcome from the result, the
 * captured log or the URL of the next managed request.
 */
#include "relay/relay.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "diagnostics/capture_log.hpp"
#include "error/ov_error.hpp"
#include "rt/task.hpp"
#include "service/session.hpp"
#include "support/temp_dir.hpp"
#include "support/fake_http_server.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::FakeHttpServer;
using test_support::HttpReply;
using test_support::TlsMode;

// A missing header gives nullopt, which keeps it distinct from one sent with an empty value.
std::optional<std::string> header(const test_support::Headers& headers, const std::string& name) {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// The server's address without the final slash, the same form in which load_relay_address stores
// the relay.
std::string base_of(const FakeHttpServer& server) {
  std::string url = server.url("/");
  url.pop_back();
  return url;
}

class RelayTest : public ::testing::Test {
 protected:
  // The servers present test certificates, so the test authority has to be trusted before the
  // first connection; once per suite is enough.
  static void SetUpTestSuite() { test_support::trust_test_ca(); }
  void SetUp() override {
    // Resetting before the test as well as after it covers state left behind by other suites in
    // the same process.
    service::testing::reset();
    relay::testing::reset();
  }
  void TearDown() override {
    service::testing::reset();
    relay::testing::reset();
  }
  // The session points at the direct server.
  void load_session(const FakeHttpServer& direct) { service::load_session(tmp.path() / "data", direct.url("/")); }
  // Turns the budget into an absolute deadline that all tries share, and blocks until the median
  // is known. The result is nullopt when no try succeeded.
  static std::optional<std::uint32_t> measure(const FakeHttpServer& server, std::chrono::milliseconds budget,
                                              std::optional<std::string> credential = std::nullopt) {
    return rt::block_on(relay::probe_relay(std::chrono::steady_clock::now() + budget, base_of(server), credential));
  }
  test_support::TempDir tmp;
};

TEST(RelayMath, MedianAndAutomaticChoice) {
  // Sorted, these are 80, 90, 300: the middle value ignores the single slow try.
  EXPECT_EQ(relay::median_ms({80, 300, 90}), 90u);
  // With an even count the two middle values are averaged and rounded down: (80 + 91) / 2 = 85.5
  // gives 85.
  EXPECT_EQ(relay::median_ms({80, 91}), 85u);
  EXPECT_EQ(relay::median_ms({42}), 42u);
  // The sum of these two does not fit in 32 bits. An average computed in that width would come out
  // as 2147483647.
  EXPECT_EQ(relay::median_ms({4294967295u, 4294967295u}), 4294967295u);
  EXPECT_EQ(relay::median_ms({}), std::nullopt);

  using relay::RelayId;
  // The first argument is the relay's latency, the second the direct route's. The relay must be
  // strictly faster, or the only one that answered; a tie or no answer at all stays global.
  EXPECT_EQ(relay::choose_auto(120, 120), RelayId::Global);
  EXPECT_EQ(relay::choose_auto(119, 120), RelayId::China);
  EXPECT_EQ(relay::choose_auto(300, std::nullopt), RelayId::China);
  EXPECT_EQ(relay::choose_auto(std::nullopt, 5), RelayId::Global);
  EXPECT_EQ(relay::choose_auto(std::nullopt, std::nullopt), RelayId::Global);
}

TEST(RelayMath, Host) {
  EXPECT_EQ(relay::host("https://relay.test:444/x"), "relay.test");
  // The port is dropped but an IPv6 address keeps its brackets.
  EXPECT_EQ(relay::host("https://[::1]:8/"), "[::1]");
  EXPECT_EQ(relay::host("not a url"), "");
  // This parses as a URL yet has no host, so it gives the same empty result as text that is no
  // URL.
  EXPECT_EQ(relay::host("mailto:a@b"), "");
}

TEST_F(RelayTest, LoadRelayAddress) {
  // Both the surrounding blanks and the trailing slash are removed before the address is stored.
  relay::load_relay_address("  https://relay.test/  ");
  EXPECT_EQ(relay::state().relay_address, "https://relay.test");
  // A blank address switches the relay off and clears the one loaded before, without counting as
  // invalid.
  relay::load_relay_address(" ");
  EXPECT_FALSE(relay::relay_available());

  diagnostics::testing::CaptureLog log;
  // Only the scheme differs from the accepted address: plain http is refused, and the refusal is
  // logged.
  relay::load_relay_address("http://relay.test");
  EXPECT_FALSE(relay::relay_available());
  EXPECT_EQ(log.messages("service"),
            std::vector<std::string>{"china relay address is invalid; using the global endpoint only"});
}

TEST_F(RelayTest, HealthRequestsCountOnlySuccessAndCarryTheCredential) {
  FakeHttpServer ok(TlsMode::Localhost);
  // 204 instead of 200 shows that other success codes count too.
  ok.set_handler([](const test_support::HttpRequest&) { return HttpReply{.status = 204}; });
  // A window wide enough that every try fits, however slow the handshakes of a loaded sanitizer
  // build are; the deadline itself is the stalled route's test.
  EXPECT_TRUE(measure(ok, 30s, "cred"));
  auto requests = ok.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/healthz");
    EXPECT_EQ(header(r.headers, "Authorization"), "Bearer cred");
  }
  // Each try sets up its own connection, so the latency includes it.
  EXPECT_EQ(ok.connection_count(), 3u);

  FakeHttpServer failing(TlsMode::Localhost);
  failing.set_handler([](const test_support::HttpRequest&) { return HttpReply{.status = 500}; });
  EXPECT_EQ(measure(failing, 30s), std::nullopt);
  // Failed tries are neither repeated nor cut short: three requests are made, just as for a
  // healthy server.
  EXPECT_EQ(failing.requests().size(), 3u);
  EXPECT_FALSE(header(failing.requests()[0].headers, "Authorization"));
}

TEST_F(RelayTest, AStalledRouteStopsAtTheDeadline) {
  FakeHttpServer stalled(TlsMode::Localhost);
  stalled.set_handler([](const test_support::HttpRequest&) { return HttpReply{.fault = HttpReply::Fault::Stall}; });
  EXPECT_EQ(measure(stalled, 80ms), std::nullopt);
  // The handshake alone may use up the 80 ms, so zero requests are possible as well as one. A
  // second would mean that a new try began after the stalled one.
  EXPECT_LE(stalled.requests().size(), 1u);
  // Here the deadline has already passed when the measurement begins.
  EXPECT_EQ(measure(stalled, 0ms), std::nullopt);
}

TEST_F(RelayTest, ProbeWithoutRelayMeasuresOnlyTheDirectRoute) {
  FakeHttpServer direct(TlsMode::Localhost);
  direct.set_handler([](const test_support::HttpRequest&) { return HttpReply{.status = 200}; });
  load_session(direct);
  diagnostics::testing::CaptureLog log;
  auto result = rt::block_on(relay::relay_probe_command());
  auto json = result.to_json();
  ASSERT_EQ(json["routes"].size(), 1u);
  EXPECT_EQ(json["routes"][0]["id"], "global");
  EXPECT_TRUE(json["routes"][0]["ms"].is_number_unsigned());
  EXPECT_EQ(json["auto"], "global");
  // Checks the serialized text because parsed JSON would not reveal the key order.
  EXPECT_EQ(json.dump().find("{\"routes\":[{\"id\":"), 0u);
  // The measured time differs on each run, so it is taken from the result, which also ties the log
  // line to it. Without a relay its part reads None with an empty host.
  std::string expected = fmt::format("relay probe auto=global china=Nonems () global=Some({})ms (localhost)",
                                     json["routes"][0]["ms"].get<std::uint32_t>());
  auto lines = log.messages("service");
  EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end());

  // Every managed request goes to the service address.
  service::save("relay-test-token");
  EXPECT_EQ(service::managed_websocket_request("translate").url,
            "wss://localhost:" + std::to_string(direct.port()) + "/v1/translate");
}

TEST_F(RelayTest, ProbeCommandNeedsTheService) {
  // Stays empty if nothing is thrown, so the comparison below fails in that case too. SetUp has
  // just cleared the session, which is what makes the command refuse.
  std::string err;
  try {
    rt::block_on(relay::relay_probe_command());
  } catch (const OvError& e) {
    err = e.what();
  }
  EXPECT_EQ(err, "service_unavailable: Translation service is not connected in this build");
}

TEST_F(RelayTest, AutomaticRoutePrefersTheRouteThatAnswers) {
  FakeHttpServer direct(TlsMode::Localhost);
  FakeHttpServer relay_server(TlsMode::Localhost);
  direct.set_handler([](const test_support::HttpRequest&) { return HttpReply{.status = 503}; });
  relay_server.set_handler([](const test_support::HttpRequest&) { return HttpReply{.status = 200}; });
  load_session(direct);
  relay::load_relay_address(base_of(relay_server));

  auto result = rt::block_on(relay::probe(std::chrono::steady_clock::now() + 3s, base_of(direct)));
  // The relay comes first in the list, and a route that failed keeps its entry with no time.
  ASSERT_EQ(result.routes.size(), 2u);
  EXPECT_EQ(result.routes[0].id, relay::RelayId::China);
  EXPECT_TRUE(result.routes[0].ms);
  EXPECT_EQ(result.routes[1].id, relay::RelayId::Global);
  EXPECT_FALSE(result.routes[1].ms);
  EXPECT_EQ(result.auto_choice, relay::RelayId::China);
  EXPECT_TRUE(result.to_json()["routes"][1]["ms"].is_null());
  EXPECT_TRUE(relay::state().last_probe);

  // With no answer at all the route is global and the next prepare measures again.
  relay_server.set_handler([](const test_support::HttpRequest&) { return HttpReply{.status = 500}; });
  result = rt::block_on(relay::probe(std::chrono::steady_clock::now() + 3s, base_of(direct)));
  EXPECT_EQ(result.auto_choice, relay::RelayId::Global);
  EXPECT_FALSE(relay::state().last_probe);
}

TEST_F(RelayTest, PrepareProbesOnlyWhenTheAutomaticChoiceIsStale) {
  FakeHttpServer direct(TlsMode::Localhost);
  FakeHttpServer relay_server(TlsMode::Localhost);
  direct.set_handler([](const test_support::HttpRequest&) { return HttpReply{.status = 500}; });
  relay_server.set_handler([](const test_support::HttpRequest&) { return HttpReply{.status = 200}; });
  load_session(direct);
  service::save("relay-test-token");
  // The clock function holds its own reference to the counter, so it stays valid even if it
  // outlives this test's locals.
  auto clock = std::make_shared<std::atomic<std::int64_t>>(0);
  relay::testing::set_clock([clock] { return relay::Instant(std::chrono::seconds(clock->load())); });
  // Every try must fit, however slow the handshakes of a loaded sanitizer build are.
  relay::testing::set_prepare_probe_window(30s);

  // No relay address: never probes.
  diagnostics::testing::CaptureLog log;
  rt::block_on(relay::prepare(settings::RelayRoute::Auto, base_of(direct)));
  EXPECT_TRUE(direct.requests().empty());
  EXPECT_EQ(log.messages("service").back(), "relay route=Auto using=global");

  relay::load_relay_address(base_of(relay_server));
  std::string relay_url = "wss://localhost:" + std::to_string(relay_server.port()) + "/v1/translate";
  std::string direct_url = "wss://localhost:" + std::to_string(direct.port()) + "/v1/translate";

  // A fixed route needs no measurement, so the relay receives no request although its address is
  // now known.
  rt::block_on(relay::prepare(settings::RelayRoute::Global, base_of(direct)));
  EXPECT_TRUE(relay_server.requests().empty());
  EXPECT_EQ(log.messages("service").back(), "relay route=Global using=global");

  // The first automatic prepare with a relay has no earlier result and measures with three tries.
  // The direct server answers 500, so china wins.
  rt::block_on(relay::prepare(settings::RelayRoute::Auto, base_of(direct)));
  EXPECT_EQ(relay_server.requests().size(), 3u);
  EXPECT_EQ(log.messages("service").back(), "relay route=Auto using=china");
  EXPECT_EQ(service::managed_websocket_request("translate").url, relay_url);

  // The result was taken at second 0. At 599 it is still used and the count stays at 3; at 600 it
  // is stale and three more tries make 6.
  clock->store(599);
  rt::block_on(relay::prepare(settings::RelayRoute::Auto, base_of(direct)));
  EXPECT_EQ(relay_server.requests().size(), 3u);

  clock->store(600);
  rt::block_on(relay::prepare(settings::RelayRoute::Auto, base_of(direct)));
  EXPECT_EQ(relay_server.requests().size(), 6u);

  // An explicit choice overrides the automatic result, which still favours china at this point.
  rt::block_on(relay::prepare(settings::RelayRoute::Global, base_of(direct)));
  EXPECT_EQ(service::managed_websocket_request("translate").url, direct_url);
  rt::block_on(relay::prepare(settings::RelayRoute::China, base_of(direct)));
  EXPECT_EQ(log.messages("service").back(), "relay route=China using=china");
}

}  // namespace
