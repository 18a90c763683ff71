/*
 * Runs HTTP requests over libcurl and returns status, headers and body, or throws TransportError
 * when the transfer fails. send and download move the request into a closure for the blocking
 * pool, while send_blocking stays on the caller's thread; all of them end in Shared::perform,
 * which builds a new easy handle for each call and lets libcurl's callbacks fill an HttpResponse.
 * Connections, DNS results and TLS sessions are kept in a share handle per client, so they outlast
 * a single call. A cancelled task reaches its running transfer only through an atomic flag that
 * the progress callback reads.
 */
#include "net/http_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <strings.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

#include "tls/tls.hpp"

namespace net {

HttpRequest HttpRequest::json(std::string method, std::string url, std::string json_text) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(json_text);
  return r;
}

HttpRequest HttpRequest::json(std::string method, std::string url, const nlohmann::json& body) {
  return json(std::move(method), std::move(url), body.dump());
}

// ordered_json dumps keys in insertion order, whereas the plain json overload dumps them sorted,
// so the choice of overload decides the bytes sent.
HttpRequest HttpRequest::json(std::string method, std::string url, const nlohmann::ordered_json& body) {
  return json(std::move(method), std::move(url), body.dump());
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [k, v] : headers) {
    // Sizes are compared first so that strncasecmp stays inside both buffers; a string_view need
    // not end in NUL. The loop runs on after a match, which lets a later header replace an earlier
    // one.
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) found = v;
  }
  return found;
}

std::string_view HttpResponse::reason() const {
  auto text = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  // Beast answers an unlisted code with this placeholder text, which must not reach callers as if
  // it were a real phrase.
  if (text == "<unknown-status>") return {};
  return {text.data(), text.size()};
}

namespace {

std::once_flag g_curl_once;

// libcurl takes its trust roots from the same store as every other client of the process, so a
// root added for tests (or by configuration) is trusted here too, and nowhere is verification off.
CURLcode use_process_trust(CURL*, void* ssl_ctx, void*) {
  auto* own = SSL_CTX_get_cert_store(tls::client_context().native_handle());
  // The set1 form takes its own reference, so the process-wide store survives when libcurl frees
  // this SSL_CTX.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), own);
  return CURLE_OK;
}

// libcurl takes a return value other than the number of bytes offered as a write error and ends
// the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// What on_stream needs, passed through libcurl's single user pointer. The error field carries a
// sink's exception back to perform.
struct StreamTarget {
  HttpResponse* response;
  CURL* easy;
  const HttpClient::BodySink* sink;
  std::exception_ptr error;
};

// An exception must not unwind through libcurl's C frames, so it is stored here and the transfer
// is ended by the return code; perform rethrows it afterwards.
std::size_t on_stream(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<StreamTarget*>(user);
  try {
    // perform fills in the status only once the transfer has ended, but the sink needs it with the
    // first chunk, so it is read from the handle here.
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->response->status = static_cast<int>(status);
    (*t->sink)(*t->response, std::string_view(data, size * n));
  } catch (...) {
    t->error = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return size * n;
}

// Called once per header line, including the status line and the blank line that ends the head.
// "Content-Type: text/html\r\n" has its colon at index 12 and is stored as "Content-Type" and
// "text/html".
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* response = static_cast<HttpResponse*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or a 100 Continue): only the last one's headers count.
    response->headers.clear();
    return size * n;
  }
  // Only the first colon separates, so a value such as "a:80" stays whole. The blank closing line
  // has no colon and is skipped, but its size must still be returned as consumed.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
      s.remove_suffix(1);
    return s;
  };
  response->headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return size * n;
}

// A non-zero result makes libcurl abort the transfer. send_blocking passes a null flag, so its
// transfers cannot be abandoned this way.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* abandoned = static_cast<std::atomic<bool>*>(user);
  return abandoned != nullptr && abandoned->load() ? 1 : 0;
}

// Codes not listed fall into Other, among them the abort requested by on_progress.
TransportError::Kind classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return TransportError::Kind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportError::Kind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return TransportError::Kind::Tls;
    default:
      return TransportError::Kind::Other;
  }
}

// These deleters let unique_ptr release libcurl's objects on every way out of perform, including
// its throws.
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

}  // namespace

// State shared by the client and its running pool calls through shared_ptr, so it is destroyed
// only after the last of them lets go. Its address is registered with libcurl as the lock
// callbacks' user data and must stay fixed.
struct HttpClient::Shared {
  Options options;
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by curl_lock_data. The requested access mode is
  // ignored, so readers exclude one another too.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  explicit Shared(Options o) : options(std::move(o)) {
    // libcurl's global set-up has to precede the first handle and is done once per process,
    // however many clients are built.
    std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    tls::initialize();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    // The unary plus turns the lambda into a plain function pointer; curl_share_setopt is variadic
    // and would not convert a closure object.
    curl_share_setopt(
        share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* self) {
          static_cast<Shared*>(self)->locks[data].lock();
        });
    curl_share_setopt(
        share, CURLSHOPT_UNLOCKFUNC,
        +[](CURL*, curl_lock_data data, void* self) { static_cast<Shared*>(self)->locks[data].unlock(); });
  }
  ~Shared() { curl_share_cleanup(share); }

  HttpResponse perform(const HttpRequest& request, std::atomic<bool>* abandoned,
                       const HttpClient::BodySink* sink = nullptr) {
    // libcurl sends a header line as given: a line break inside a value would end it early and let
    // the rest reach the peer as a header of its own, and a NUL would cut it silently.
    for (const auto& [name, value] : request.headers) {
      // The explicit length 3 matters: built from the bare literal, the view would stop at the NUL
      // and search for CR and LF only.
      if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        throw TransportError(TransportError::Kind::Other,
                             "header " + name + " has an invalid value: it contains CR, LF or NUL");
      }
    }
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) throw TransportError(TransportError::Kind::Other, "could not create a transfer");
    CURL* c = easy.get();
    char error[CURL_ERROR_SIZE] = {0};
    HttpResponse response;

    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    // Other schemes libcurl may support, such as file or ftp, are refused even if a URL names
    // them.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for time-outs, which would be unsuitable with transfers on
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SHARE, share);
    curl_easy_setopt(c, CURLOPT_MAXCONNECTS, static_cast<long>(options.max_idle_connections));
    curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, use_process_trust);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());

    // A positive request value wins, otherwise the client's applies: a request with 0 under
    // default options gets 60000 ms. If both are 0 the option stays unset, leaving no overall
    // limit.
    const auto timeout = request.timeout.count() > 0 ? request.timeout : options.timeout;
    const auto connect_timeout =
        request.connect_timeout.count() > 0 ? request.connect_timeout : options.connect_timeout;
    if (timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    if (connect_timeout.count() > 0) {
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
    }
    // The first option avoids taking a pooled connection, the second avoids leaving this one in
    // the pool; a probe needs both.
    if (request.fresh_connection) {
      curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    }

    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const auto& [k, v] : request.headers) {
      // "Name;" is libcurl's way of sending a header with an empty value.
      const std::string line = v.empty() ? k + ";" : k + ": " + v;
      // The append call returns the list's head, so ownership is released to it and taken back
      // each time. It copies the text, so the local line may go.
      headers.reset(curl_slist_append(headers.release(), line.c_str()));
    }
    // No "Expect: 100-continue" round trip for large bodies.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    // libcurl keeps only the pointer, so the list must live until the transfer has finished.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    std::unique_ptr<curl_mime, MimeDeleter> mime;
    // Parts take precedence over the body field. MIMEPOST implies POST, so another method, say
    // PUT, replaces just the verb and keeps the form encoding.
    if (!request.multipart.empty()) {
      mime.reset(curl_mime_init(c));
      for (const auto& part : request.multipart) {
        curl_mimepart* p = curl_mime_addpart(mime.get());
        curl_mime_name(p, part.name.c_str());
        // The size is given explicitly, so binary data containing NUL bytes is sent whole.
        curl_mime_data(p, part.data.data(), part.data.size());
        if (part.filename) curl_mime_filename(p, part.filename->c_str());
        if (part.content_type) curl_mime_type(p, part.content_type->c_str());
      }
      curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
      if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "GET") {
      // The body field is not sent for GET, nor for HEAD below.
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      // NOBODY also tells libcurl not to wait for a body; merely renaming the verb to HEAD would
      // leave it expecting one.
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
      // libcurl does not copy this buffer, so the request must stay alive and unchanged until
      // perform returns. The explicit size below keeps NUL bytes in the body.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    StreamTarget stream{&response, c, sink, nullptr};
    if (sink != nullptr) {
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_stream);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &stream);
    } else {
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
    }
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &response);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, abandoned);
    // Progress callbacks are off by default; without this on_progress would not run and
    // cancellation could not stop a transfer.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    const CURLcode rc = curl_easy_perform(c);
    // Checked before the result code, because a failed sink also makes rc a write error, which
    // would hide the sink's own exception behind a TransportError.
    if (stream.error) std::rethrow_exception(stream.error);
    if (rc != CURLE_OK) {
      // The buffer holds the more specific text but may be empty, in which case the code's general
      // description is used.
      std::string text = error[0] != '\0' ? error : curl_easy_strerror(rc);
      throw TransportError(classify(rc), std::move(text));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    return response;
  }
};

HttpClient::HttpClient() : HttpClient(Options{}) {}
HttpClient::HttpClient(Options options) : shared_(std::make_shared<Shared>(std::move(options))) {}
HttpClient::~HttpClient() = default;

HttpResponse HttpClient::send_blocking(const HttpRequest& request) { return shared_->perform(request, nullptr); }

rt::Task<HttpResponse> HttpClient::send(HttpRequest request) {
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  // Set when this task is done with the transfer, including when it unwinds on cancellation, so
  // the transfer stops at its next progress check instead of running to its time-out.
  struct Abandon {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Abandon() { flag->store(true); }
  } guard{abandoned};
  // The pool call keeps the client's state alive even if the client is dropped meanwhile.
  auto shared = shared_;
  // The closure owns the flag jointly with the guard, since the pool call may still read it after
  // this coroutine's frame is gone.
  auto call = [shared, abandoned, request = std::move(request)] { return shared->perform(request, abandoned.get()); };
  co_return co_await rt::spawn_blocking(std::move(call));
}

// Works like send, but perform gets the sink. After a cancellation the sink may still run until
// the next progress check, so whatever it refers to must outlive the awaiting task.
rt::Task<HttpResponse> HttpClient::download(HttpRequest request, BodySink sink) {
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  struct Abandon {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Abandon() { flag->store(true); }
  } guard{abandoned};
  auto shared = shared_;
  auto call = [shared, abandoned, request = std::move(request), sink = std::move(sink)] {
    return shared->perform(request, abandoned.get(), &sink);
  };
  co_return co_await rt::spawn_blocking(std::move(call));
}

}  // namespace net
