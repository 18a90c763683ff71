/*
 * Tests the service session: loading it from a JSON file in the data folder, saving a new
 * credential, and building the websocket request that carries it. Session and relay settings are
 * process-wide state, so the fixture resets both around each test, and some tests reset again
 * midway to start from an unloaded state. load_session has to come first, because credentials,
 * save and managed_websocket_request work on the endpoint and folder it was given. The last test
 * needs none of this: it checks how a status and a reply body become a readable text.
 */
#include "service/session.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "diagnostics/redact.hpp"
#include "error/ov_error.hpp"
#include "relay/relay.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The address is handed in with a trailing slash but kept without it, as kEndpoint. A session file
// has to name the kept form exactly to be accepted.
constexpr const char* kBuiltIn = "https://svc.test:8443/";
constexpr const char* kEndpoint = "https://svc.test:8443";

// Turns the outcome into a text that can be compared directly, with a marker for success. Only
// OvError is caught, so an exception of another type still fails the test.
std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const OvError& e) {
    return e.what();
  }
  return "<no error>";
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The struct starts zeroed, so a failed stat gives mode 0, which matches none of the modes
// expected in these tests.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service::testing::reset();
    relay::testing::reset();
  }
  void TearDown() override {
    service::testing::reset();
    relay::testing::reset();
  }
  fs::path data() const { return tmp.path() / "data" / "app.id"; }
  // Loads with a session file holding the text (none when null).
  void load_with(const char* file_text) {
    fs::create_directories(data());
    if (file_text) write(data() / "service-session.json", file_text);
    service::load_session(data(), kBuiltIn);
  }
  test_support::TempDir tmp;
};

TEST_F(SessionTest, LoadKeepsOnlyAWellFormedSessionForThisAddress) {
  struct Case {
    const char* file;
    const char* token;
  };
  // The rows that load cover both key orders, blanks around the document, an unknown key and the
  // array form, which is endpoint and then token. The others must give no token: a different
  // address, a doubled or missing key, a number as the token, text after the document, or a third
  // array element.
  const Case cases[] = {
      {R"({"endpoint":"https://svc.test:8443","token":"tok-1"})", "tok-1"},
      {R"(  {"token":"tok-1","endpoint":"https://svc.test:8443","extra":[1]}  )", "tok-1"},
      {R"(["https://svc.test:8443","tok-2"])", "tok-2"},
      {R"({"endpoint":"https://svc.test:8443/","token":"tok-1"})", ""},  // trailing "/" differs
      {R"({"endpoint":"https://other.test","token":"tok-1"})", ""},
      {R"({"endpoint":"https://svc.test:8443","token":"a","token":"b"})", ""},
      {R"({"endpoint":"https://svc.test:8443"})", ""},
      {R"({"endpoint":"https://svc.test:8443","token":7})", ""},
      {R"({"endpoint":"https://svc.test:8443","token":"tok-1"} x)", ""},
      {R"(["https://svc.test:8443","tok-2","more"])", ""},
      {"not json", ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "<missing>");
    // The rows share one process-wide session, so this reset keeps a token loaded by one row from
    // being taken for the result of the next.
    SetUp();
    load_with(c.file);
    auto creds = service::credentials();
    // An unusable file is not an error of the load: the endpoint is configured all the same and
    // only the token stays empty.
    EXPECT_EQ(creds.endpoint, kEndpoint);
    EXPECT_EQ(creds.token, c.token);
  }
}

TEST_F(SessionTest, LoadRegistersTheCredentialAsSecretAndCreatesAPrivateFolder) {
  fs::path fresh = tmp.path() / "new" / "app.id";
  // Neither this folder nor its parent exists yet, so the load has to create both; the owner-only
  // mode is checked on the inner one.
  service::load_session(fresh, kBuiltIn);
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_EQ(mode_of(fresh), 0700u);
  service::testing::reset();

  load_with(R"({"endpoint":"https://svc.test:8443","token":"loaded-secret-71"})");
  // This token came from the file and not through save, so finding it masked shows that loading
  // alone registers it with the redactor.
  EXPECT_EQ(diagnostics::redact("token loaded-secret-71").find("loaded-secret-71"), std::string::npos);
}

TEST_F(SessionTest, AccessorsBeforeTheLoadAndInvalidBuiltInAddress) {
  EXPECT_EQ(error_text([] { service::credentials(); }), "Service is not configured");
  EXPECT_EQ(error_text([] { service::save("x"); }), "Service is not configured");
  EXPECT_EQ(error_text([] { service::managed_websocket_request("translate"); }), "Service is not configured");
  EXPECT_FALSE(service::global_endpoint());
  // Plain http is refused, and the refusal must leave the service as unconfigured as it was before
  // the call.
  EXPECT_EQ(error_text([&] { service::load_session(data(), "http://svc.test"); }), "invalid service endpoint");
  EXPECT_FALSE(service::global_endpoint());
}

TEST_F(SessionTest, ValidEndpoint) {
  // A valid address is https in either letter case, a host, an optional port and at most one slash
  // after it. A longer path, a query, a fragment, a user or password part, or a blank in the host
  // makes it invalid.
  const std::pair<const char*, bool> cases[] = {
      {"https://svc.test", true},
      {"https://svc.test/", true},
      {"https://svc.test:8443", true},
      {"HTTPS://svc.test", true},
      {"http://svc.test", false},
      {"https://svc.test//", false},
      {"https://svc.test/v1", false},
      {"https://svc.test/?q=1", false},
      {"https://svc.test/#f", false},
      {"https://u@svc.test", false},
      {"https://:p@svc.test", false},
      {"https:/svc", false},
      {"svc.test", false},
      {"", false},
      {"https://svc test", false},
  };
  for (const auto& [address, valid] : cases) {
    EXPECT_EQ(service::valid_endpoint(address), valid) << address;
  }
}

TEST_F(SessionTest, SaveRewritesThePrivateFileAndKeepsTheOldCredentialOnFailure) {
  load_with(nullptr);
  service::save("new-token");
  fs::path file = data() / "service-session.json";
  EXPECT_EQ(slurp(file), R"({"endpoint":"https://svc.test:8443","token":"new-token"})");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(fs::exists(data() / "service-session.tmp"));
  EXPECT_EQ(service::credentials().token, "new-token");
  EXPECT_EQ(diagnostics::redact("new-token").find("new-token"), std::string::npos);

  // A folder in the temporary file's place makes the write fail.
  fs::create_directory(data() / "service-session.tmp");
  // The failed save must change neither memory nor disk: the checks below still find new-token in
  // both places.
  std::string err = error_text([] { service::save("other-token"); });
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(err.rfind("The translation service session could not be saved", 0), 0u) << err;
  EXPECT_EQ(service::credentials().token, "new-token");
  EXPECT_EQ(slurp(file), R"({"endpoint":"https://svc.test:8443","token":"new-token"})");

  // What was saved loads again.
  fs::remove(data() / "service-session.tmp");
  // Dropping the session held in memory means that the token found below can only have come from
  // the file.
  service::testing::reset();
  service::load_session(data(), kBuiltIn);
  EXPECT_EQ(service::credentials().token, "new-token");
}

TEST_F(SessionTest, SaveNarrowsAWideLeftoverTemporaryFile) {
  load_with(nullptr);
  // Opening an existing file for writing keeps its mode, so a save that merely reused this 0644
  // leftover would end with a session file that others can read.
  write(data() / "service-session.tmp", "old");
  ::chmod((data() / "service-session.tmp").c_str(), 0644);
  service::save("narrow-token");
  EXPECT_EQ(mode_of(data() / "service-session.json"), 0600u);
}

TEST_F(SessionTest, ManagedRequestChoosesTheBaseAndBuildsTheUrl) {
  load_with(R"({"endpoint":"https://svc.test:8443","token":"tok"})");
  struct Case {
    const char* relay;  // null: none
    settings::RelayRoute route;
    std::optional<relay::RelayId> chosen;
    const char* path;
    const char* url;
  };
  using R = settings::RelayRoute;
  // The relay is the base when the route is China, or when it is Auto and the choice made is
  // China. Route China without a relay address falls back to the service, Auto without a choice
  // does the same, and an explicit Global wins over an earlier choice of China. In each row https
  // becomes wss, and a relay address ending in a slash does not give a double one.
  const Case cases[] = {
      {nullptr, R::China, std::nullopt, "translate", "wss://svc.test:8443/v1/translate"},
      {"https://relay.test/", R::China, std::nullopt, "translate", "wss://relay.test/v1/translate"},
      {"https://relay.test", R::Global, relay::RelayId::China, "translate", "wss://svc.test:8443/v1/translate"},
      {"https://relay.test", R::Auto, std::nullopt, "translate", "wss://svc.test:8443/v1/translate"},
      {"https://relay.test", R::Auto, relay::RelayId::Global, "transcribe", "wss://svc.test:8443/v1/transcribe"},
      {"https://relay.test", R::Auto, relay::RelayId::China, "transcribe?companion=1",
       "wss://relay.test/v1/transcribe?companion=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    relay::testing::reset();
    relay::load_relay_address(c.relay ? c.relay : "");
    {
      auto& s = relay::state();
      // The request built below depends on these two fields, so the lock is confined to this block
      // and released before that call.
      std::lock_guard lock(s.mu);
      s.route = c.route;
      s.auto_choice = c.chosen;
    }
    auto request = service::managed_websocket_request(c.path);
    EXPECT_EQ(request.url, c.url);
    ASSERT_EQ(request.headers.size(), 1u);
    EXPECT_EQ(request.headers[0].first, "Authorization");
    EXPECT_EQ(request.headers[0].second, "Bearer tok");
  }
  EXPECT_EQ(error_text([] { service::managed_websocket_request("bad path"); }), "Invalid service address");
}

TEST_F(SessionTest, ManagedRequestChecksTheCredential) {
  load_with(nullptr);
  EXPECT_EQ(error_text([] { service::managed_websocket_request("translate"); }),
            "The translation service has no session credential");
  // A tab is allowed in the credential, while newline, zero byte, 0x1f and 0x7f are not. The
  // zero-byte token passes its length of 3 explicitly, since a string built from the bare literal
  // would end after the first letter.
  const std::pair<std::string, bool> tokens[] = {
      {"a\tb", true}, {"a\nb", false}, {std::string("a\0b", 3), false}, {"a\x7f", false}, {"a\x1f", false},
  };
  for (const auto& [token, accepted] : tokens) {
    // Saving accepts even the bad tokens; they are refused only when a request would put them into
    // a header.
    service::save(token);
    std::string err = error_text([] { service::managed_websocket_request("translate"); });
    EXPECT_EQ(err, accepted ? "<no error>" : "The translation service session credential is invalid");
  }
}

TEST(ReadableError, CodesAndFallbacks) {
  struct Case {
    std::uint16_t status;
    const char* body;
    const char* text;
  };
  // The code from the body comes first, then a sentence. Known codes have their own sentence, even
  // with status 200, while unknown ones get one by status: 401 means expired, 400 and 404 not
  // accepted, 500 and above unavailable. A body without a text under "error" gives the code
  // service_unavailable, but the status still picks the sentence, as the 404 row shows.
  const Case cases[] = {
      {200, R"({"error":"summary_too_large"})", "summary_too_large: This meeting is too long to summarise in one go."},
      {429, R"({"error":"try_later"})", "try_later: Too many attempts. Wait a moment and try again."},
      {503, R"({"error":"summary_unavailable"})",
       "summary_unavailable: Meeting summaries are not available right now."},
      {429, R"({"error":"summary_rate_limited"})",
       "summary_rate_limited: Too many summaries. Wait a moment and try again."},
      {503, R"({"error":"quota_gone"})", "quota_gone: The translation service is unavailable."},
      {400, R"({"error":"bad_input"})", "bad_input: The request was not accepted."},
      {401, R"({"error":"expired"})", "expired: The translation service session has expired."},
      {500, "<html>", "service_unavailable: The translation service is unavailable."},
      {599, R"({"error":5})", "service_unavailable: The translation service is unavailable."},
      {404, R"(["error"])", "service_unavailable: The request was not accepted."},
      {401, "", "service_unavailable: The translation service session has expired."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service::readable_error(c.status, c.body), c.text) << c.status << " " << c.body;
  }
}

}  // namespace
