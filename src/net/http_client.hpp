#pragma once
// The HTTP client the service clients share: libcurl transfers run on the runtime's blocking pool.
//
// One HttpClient keeps a pool of idle connections that its requests reuse (per host). TLS uses the
// trust roots of the process-wide client context (tls::client_context), with peer and host-name
// verification always on. Proxies come from the environment, as libcurl reads them.
//
// A response with any status is a result, not an error: callers turn statuses into their own
// texts. Transport failures (address, connection, TLS, time-out) throw TransportError.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/ov_error.hpp"
#include "rt/task.hpp"

namespace net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct MultipartPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

// Every member has a default, so a request names only what it sets ({.url = ..., .timeout = ...}).
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers{};
  std::string body{};                            // sent as is when there are no parts
  std::vector<MultipartPart> multipart{};        // non-empty: a multipart/form-data body, parts in order
  std::chrono::milliseconds timeout{0};          // whole request; 0 takes the client's
  std::chrono::milliseconds connect_timeout{0};  // 0 takes the client's
  bool fresh_connection = false;                 // a new connection, closed afterwards (latency probes)

  // A request whose body is this JSON text, with "Content-Type: application/json".
  static HttpRequest json(std::string method, std::string url, std::string json_text);
  static HttpRequest json(std::string method, std::string url, const nlohmann::json& body);
  static HttpRequest json(std::string method, std::string url, const nlohmann::ordered_json& body);
};

struct HttpResponse {
  int status = 0;
  HeaderList headers;
  std::string body;

  bool success() const { return status >= 200 && status < 300; }
  // The last header of that name (compared without case).
  std::optional<std::string> header(std::string_view name) const;
  // The standard reason phrase of the status ("401 Unauthorized" → "Unauthorized"), empty if unknown.
  std::string_view reason() const;
};

// A request that produced no response. The display text is "http: " and libcurl's description.
class TransportError : public OvError {
 public:
  enum class Kind { Timeout, Connect, Tls, Other };
  TransportError(Kind kind, std::string message) : OvError(error::HttpError{std::move(message)}), kind_(kind) {}
  Kind transport_kind() const noexcept { return kind_; }
  bool is_timeout() const noexcept { return kind_ == Kind::Timeout; }
  bool is_connect() const noexcept { return kind_ == Kind::Connect; }

 private:
  Kind kind_;
};

class HttpClient {
 public:
  struct Options {
    std::chrono::milliseconds timeout{std::chrono::seconds(60)};
    std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's default
    std::size_t max_idle_connections = 8;
    std::string user_agent;
  };

  HttpClient();
  explicit HttpClient(Options options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Runs the request on the blocking pool. If the awaiting task is cancelled, the transfer is
  // aborted at its next progress check and its result dropped.
  rt::Task<HttpResponse> send(HttpRequest request);
  // The same, on the calling thread.
  HttpResponse send_blocking(const HttpRequest& request);

  // Streams the body to `sink` instead of keeping it (the response's body stays empty): the sink
  // runs on the blocking pool for every received chunk, with the head's status and headers filled
  // in. An exception from the sink ends the transfer and is rethrown here.
  using BodySink = std::function<void(const HttpResponse& head, std::string_view chunk)>;
  rt::Task<HttpResponse> download(HttpRequest request, BodySink sink);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace net
