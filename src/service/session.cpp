/*
 * Keeps one process-wide session, an endpoint with its bearer token, in memory and in a small JSON
 * file in the data folder. load_session must run first: until it has, credentials, save and
 * managed_websocket_request throw. Later reads come from memory, and save replaces the file before
 * the token in memory. The rest turns the session into an authorised WebSocket request and a
 * failed reply into text for the user.
 */
#include "service/session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "diagnostics/redact.hpp"
#include "error/ov_error.hpp"
#include "platform/webview/app.hpp"
#include "relay/state.hpp"
#include "service/endpoint.hpp"
#include "text/json_strict.hpp"

namespace service {
namespace {

namespace fs = std::filesystem;

// The endpoint is stored without trailing slashes, since load_session compares it as text with the
// saved one. An empty token means there is no credential yet.
struct Session {
  std::string endpoint;
  std::string token;
  fs::path path;
};

// Guards session: credentials() takes it shared, while load_session, save and reset take it
// exclusively. It is not recursive, so code holding it must not call credentials().
std::shared_mutex session_mu;
std::optional<Session> session;

[[noreturn]] void fail(std::string_view text) { throw OvError::other(std::string(text)); }

std::string trim_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The saved (endpoint, token) of the file's text; none when it is not a well-formed session.
std::optional<std::pair<std::string, std::string>> parse_saved(const std::string& text) {
  using nlohmann::json;
  // The record's two fields must each appear once; the file is written by us, so anything else
  // (a repeat, a huge or deeply nested text) means it was damaged.
  text::json_strict::Options options;
  options.limits = {.max_bytes = 1024 * 1024, .max_depth = 32};
  // An empty path is the top level, so a repeat of either name inside a nested value is not
  // checked here.
  options.unique = [](std::span<const std::string> path, std::string_view key) {
    return path.empty() && (key == "endpoint" || key == "token");
  };
  json value;
  try {
    value = text::json_strict::parse(text, options);
  } catch (const text::json_strict::Error&) {
    return std::nullopt;
  }
  if (value.is_object()) {
    if (!value.contains("endpoint") || !value.contains("token")) return std::nullopt;
    const auto& e = value["endpoint"];
    const auto& t = value["token"];
    if (!e.is_string() || !t.is_string()) return std::nullopt;
    return std::pair{e.get<std::string>(), t.get<std::string>()};
  }
  // A bare two-string array is accepted as well, in the order endpoint, token.
  if (value.is_array() && value.size() == 2 && value[0].is_string() && value[1].is_string()) {
    return std::pair{value[0].get<std::string>(), value[1].get<std::string>()};
  }
  return std::nullopt;
}

// A file that cannot be opened gives nullopt, the same as a read error. An empty file gives an
// empty string, because the failed insertion marks out and not in.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

// Creates the folder and its missing parents. The folders made here are private to the user: the
// session file in them holds a credential.
void create_private_dirs(const fs::path& dir) {
  if (dir.empty()) throw OvError::other("the application data folder could not be resolved");
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  // Parents come first: for /a/b/c with only /a present, the calls reach /a, return, then make b
  // and c. The comparison with the parent ends the recursion at the root, which is its own parent.
  if (dir.has_parent_path() && dir.parent_path() != dir) create_private_dirs(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw OvError::other(fmt::format("could not create {}: {}", dir.string(), std::strerror(errno)));
  }
  // EEXIST is tolerated above because another process may have made the folder meanwhile, but it
  // also covers a plain file of that name, which this check rejects.
  if (!fs::is_directory(dir, ec)) throw OvError::other(fmt::format("could not create {}", dir.string()));
}

// Reads errno, so it must be called straight after the failing call. The text is built before
// unwinding runs Closer, whose close() could change errno.
[[noreturn]] void fail_save(const char* step) {
  throw OvError::other(fmt::format("{}: {} failed: {}", kNotSaved, step, std::strerror(errno)));
}

// Writes a sibling file and renames it over path, so a reader finds the old text or the new, never
// a part. The sibling shares the folder, as rename cannot cross file systems. On failure path
// keeps its old content, and a leftover temporary file is truncated by the next call.
void write_atomically(const fs::path& path, const std::string& text) {
  fs::path tmp = path;
  tmp.replace_extension("tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) fail_save("open");
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  // A temporary file left by an earlier run may carry wider permissions.
  if (::fchmod(fd, 0600) != 0) fail_save("chmod");
  std::size_t done = 0;
  // write() may take fewer bytes than asked: if 40 of 100 go through, the next round starts at
  // offset 40 with 60 left.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_save("write");
    }
    done += static_cast<std::size_t>(n);
  }
  int rc;
  // The data is flushed before the rename, so the final name is not given to content still waiting
  // to be written.
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) fail_save("sync");
  // Disarmed before close(), because a second close after a failed one could hit a descriptor
  // another thread has just been given.
  closer.fd = -1;
  if (::close(fd) != 0) fail_save("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail_save("rename");
}

}  // namespace

void load_session(platform::webview::AppHandle& app) { load_session(app.paths().data, kBuiltInEndpoint); }

void load_session(const fs::path& data_dir, std::string_view builtin) {
  if (!valid_endpoint(builtin)) fail("invalid service endpoint");
  std::string endpoint = trim_trailing_slashes(std::string(builtin));
  create_private_dirs(data_dir);
  fs::path path = data_dir / std::string(kSessionFileName);
  std::string token;
  if (auto text = read_file(path)) {
    // A token is reused only with the endpoint it was saved for. After a change of endpoint, or
    // with a damaged file, the session starts with an empty token.
    if (auto saved = parse_saved(*text); saved && saved->first == endpoint) token = std::move(saved->second);
  }
  diagnostics::register_secret(token);
  std::unique_lock lock(session_mu);
  // The first load wins; a later call leaves the current session and its token untouched.
  if (session) return;
  session = Session{std::move(endpoint), std::move(token), std::move(path)};
}

Credentials credentials() {
  std::shared_lock lock(session_mu);
  if (!session) fail(kNotConfigured);
  if (session->endpoint.empty()) fail(kNotConnected);
  return {session->endpoint, session->token};
}

std::optional<std::string> global_endpoint() {
  try {
    return credentials().endpoint;
  } catch (const OvError&) {
    return std::nullopt;
  }
}

void save(std::string token) {
  // Held across the file write, so concurrent saves cannot leave the file and memory with
  // different tokens.
  std::unique_lock lock(session_mu);
  if (!session) fail(kNotConfigured);
  // Registered before anything could fail and print it.
  diagnostics::register_secret(token);
  nlohmann::ordered_json body;
  body["endpoint"] = session->endpoint;
  body["token"] = token;
  std::string text;
  try {
    // dump() throws on a token that is not valid UTF-8, before the file is touched.
    text = body.dump();
  } catch (const nlohmann::json::exception& e) {
    throw OvError::other(fmt::format("{}: {}", kNotSaved, e.what()));
  }
  write_atomically(session->path, text);
  // Reached only once the file is in place; if writing throws, the old token stays in use.
  session->token = std::move(token);
}

bool valid_endpoint(std::string_view address) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return false;
  const auto& u = *parsed;
  if (u.scheme_id() != boost::urls::scheme::https) return false;
  if (!u.has_authority() || u.encoded_host().empty()) return false;
  if (!u.encoded_user().empty() || u.has_password()) return false;
  if (u.has_query() || u.has_fragment()) return false;
  // A lone slash passes because load_session trims it; a longer path is refused.
  return u.encoded_path().empty() || u.encoded_path() == "/";
}

pipeline::WsRequest managed_websocket_request(std::string_view path) {
  Credentials creds = credentials();
  if (creds.token.empty()) fail(kNoCredential);
  std::string base = relay::managed_base(creds.endpoint);
  if (auto at = base.find("https://"); at != std::string::npos) base.replace(at, 8, "wss://");
  if (auto at = base.find("http://"); at != std::string::npos) base.replace(at, 7, "ws://");
  std::string url = fmt::format("{}/v1/{}", base, path);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) fail(kInvalidAddress);
  auto scheme = parsed->scheme_id();
  if ((scheme != boost::urls::scheme::ws && scheme != boost::urls::scheme::wss) || parsed->encoded_host().empty()) {
    fail(kInvalidAddress);
  }
  std::string bearer = "Bearer " + creds.token;
  // Control characters such as CR or LF could end the header early. The unsigned type keeps bytes
  // from 0x80 up from comparing as negative and being refused.
  for (unsigned char c : bearer) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) fail(kInvalidCredential);
  }
  pipeline::WsRequest request;
  request.url = std::move(url);
  request.headers.emplace_back("Authorization", std::move(bearer));
  return request;
}

namespace {

// A reply body as JSON, or a discarded value when it is not JSON, or larger or deeper than any
// answer of the service, which would otherwise take gigabytes to build.
nlohmann::json parse_reply(std::string_view body) {
  try {
    return text::json_strict::parse(body, {.limits = {.max_bytes = 1024 * 1024, .max_depth = 32}, .unique = {}});
  } catch (const text::json_strict::Error&) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
}

}  // namespace

std::string readable_error(std::uint16_t status, std::string_view body) {
  std::string_view fallback = status == 401                    ? "The translation service session has expired."
                              : status >= 500 && status <= 599 ? "The translation service is unavailable."
                                                               : "The request was not accepted.";
  // A discarded value is not an object, so a 503 with an HTML body ends as "service_unavailable:
  // The translation service is unavailable."
  auto value = parse_reply(body);
  if (value.is_object()) {
    auto it = value.find("error");
    if (it != value.end() && it->is_string()) {
      const auto& code = it->get_ref<const std::string&>();
      static constexpr std::pair<std::string_view, std::string_view> kMessages[] = {
          {"try_later", "Too many attempts. Wait a moment and try again."},
          {"summary_unavailable", "Meeting summaries are not available right now."},
          {"summary_too_large", "This meeting is too long to summarise in one go."},
          {"summary_rate_limited", "Too many summaries. Wait a moment and try again."},
      };
      for (const auto& [known, message] : kMessages) {
        if (code == known) return fmt::format("{}: {}", code, message);
      }
      // An unlisted code is still shown, followed by the text chosen from the status.
      return fmt::format("{}: {}", code, fallback);
    }
  }
  return fmt::format("service_unavailable: {}", fallback);
}

namespace testing {
// Lets the next load_session take effect again; the saved file stays.
void reset() {
  std::unique_lock lock(session_mu);
  session.reset();
}
}  // namespace testing

}  // namespace service
