#include <fcntl.h>

#include "platform/webview/browser/server.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "platform/webview/error.hpp"
#include "platform/webview/browser/embedded_ui.hpp"
#include "platform/webview/browser/http_rules.hpp"

namespace platform::webview::browser {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kMaxRequestBody = 1 << 20;
constexpr std::size_t kMaxSocketMessage = 64u << 20;
constexpr auto kRequestTimeout = std::chrono::seconds(30);
// Files leave in pieces of this size, so serving a file of any size holds this much of it.
constexpr std::size_t kFileChunk = 256u << 10;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

class SocketSession;

// The part of a file a response carries as its body, streamed after the response's header.
struct FilePart {
  std::ifstream in;
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

}  // namespace

struct Server::Impl {
  explicit Impl(ServerOptions o) : options(std::move(o)) {}

  ServerOptions options;
  std::uint16_t port = 0;
  std::map<std::string, std::string> tokens;  // window label -> its token; fixed once constructed
  std::string origin;
  std::string policy;
  std::atomic<bool> running{false};

  mutable std::mutex mutex;
  std::map<std::string, std::weak_ptr<SocketSession>> sockets;

  std::thread thread;
  // Destroyed after the acceptor and before everything above: dropping the pending handlers (and
  // the sessions they hold) needs no other member.
  asio::io_context ioc{1};
  std::optional<tcp::acceptor> acceptor;

  void accept();
  // The answer to one request. An asset's bytes are left in `part` for the caller to stream.
  Response handle(const Request& req, bool& upgrade_ok, std::string& label, std::optional<FilePart>& part);
  Response page_file(const Request& req, const std::string& path, const std::string& query_token);
  Response asset(const Request& req, const std::string& path, std::optional<FilePart>& part);
  // The window whose token this is.
  std::optional<std::string> window_of_token(std::string_view token) const;
  void bind(const std::string& label, const std::shared_ptr<SocketSession>& session);
  void unbind(const std::string& label, const SocketSession* session);
};

namespace {

Response make_response(const Request& req, http::status status, std::string body, std::string_view type,
                       std::string_view policy) {
  Response res{status, req.version()};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  // The page's address holds the token; it must not leak through a Referer.
  res.set("Referrer-Policy", "no-referrer");
  res.set("Content-Security-Policy", policy);
  res.keep_alive(req.keep_alive());
  const std::size_t size = body.size();
  if (req.method() != http::verb::head) res.body() = std::move(body);
  res.content_length(size);
  return res;
}

Response refusal(const Request& req, http::status status, std::string_view why, std::string_view policy) {
  return make_response(req, status, std::string(why) + "\n", "text/plain; charset=utf-8", policy);
}

class SocketSession : public std::enable_shared_from_this<SocketSession> {
 public:
  SocketSession(Server::Impl* server, tcp::socket&& socket, std::string label)
      : server_(server), ws_(std::move(socket)), label_(std::move(label)) {}

  const std::string& label() const { return label_; }

  void accept(Request req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kMaxSocketMessage);
    // Bound before the handshake's answer leaves, so that nothing sent to the window after the page
    // sees its socket open is lost; messages wait in the outbox until the handshake is done.
    server_->bind(label_, shared_from_this());
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) {
        self->closed_ = true;
        self->drop_outbox();
        self->server_->unbind(self->label_, self.get());
        return;
      }
      self->accepted_ = true;
      if (self->closed_) {
        // Replaced by a newer page while the handshake was under way.
        self->ws_.async_close(websocket::close_code::policy_error, [self](beast::error_code) {});
        return;
      }
      if (!self->outbox_.empty()) self->write();
      self->read();
    });
  }

  // Any thread.
  void send(std::string message) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), message = std::move(message)]() mutable {
      if (self->closed_) return;
      // One message always fits in an empty queue: a large reply to a page that reads is fine.
      if (!self->outbox_.empty() && self->queued_ + message.size() > self->server_->options.max_queued_bytes) {
        self->overflow();
        return;
      }
      self->queued_ += message.size();
      self->outbox_.push_back(std::move(message));
      if (self->accepted_ && !self->writing_) self->write();
    });
  }

  // Any thread: ends this connection (a newer page took the window).
  void close() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      if (self->closed_) return;
      self->closed_ = true;
      self->drop_outbox();
      if (self->accepted_) self->ws_.async_close(websocket::close_code::policy_error, [self](beast::error_code) {});
    });
  }

 private:
  // Forgets what was not sent yet; a message being written stays until its write completes.
  void drop_outbox() {
    if (writing_) {
      outbox_.erase(std::next(outbox_.begin()), outbox_.end());
      queued_ = outbox_.front().size();
    } else {
      outbox_.clear();
      queued_ = 0;
    }
  }

  // The page stopped reading. A closing handshake would queue behind the writes that cannot
  // finish, so the connection is cut; the page sees it end as any other close.
  void overflow() {
    server_->options.log.warn("webview", "window {} does not read its messages; closing its connection", label_);
    closed_ = true;
    drop_outbox();
    beast::get_lowest_layer(ws_).close();
    // Before its handshake completed no read is pending that would report the end.
    server_->unbind(label_, this);
  }

  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->closed_ = true;
        self->drop_outbox();
        self->server_->unbind(self->label_, self.get());
        return;
      }
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      if (self->server_->options.on_message) {
        std::weak_ptr<SocketSession> weak = self;
        try {
          self->server_->options.on_message(self->label_, std::move(text), [weak](std::string reply) {
            if (auto session = weak.lock()) session->send(std::move(reply));
          });
        } catch (const std::exception& e) {
          // One message that could not be handled costs that message, not the connection.
          self->server_->options.log.warn("webview", "a message from window {} failed: {}", self->label_, e.what());
        }
      }
      self->read();
    });
  }

  void write() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(outbox_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      self->queued_ -= self->outbox_.front().size();
      self->outbox_.pop_front();
      if (ec || self->closed_) {
        self->outbox_.clear();
        self->queued_ = 0;
        return;
      }
      if (!self->outbox_.empty()) self->write();
    });
  }

  Server::Impl* server_;
  websocket::stream<beast::tcp_stream> ws_;
  std::string label_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;
  std::size_t queued_ = 0;  // bytes in outbox_
  bool accepted_ = false;
  bool writing_ = false;
  bool closed_ = false;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Server::Impl* server, tcp::socket&& socket) : server_(server), stream_(std::move(socket)) {}

  void run() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read(); });
  }

 private:
  void read() {
    parser_.emplace();
    parser_->body_limit(kMaxRequestBody);
    stream_.expires_after(kRequestTimeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        return;
      }
      self->respond(self->parser_->release());
    });
  }

  void respond(Request req) {
    bool upgrade_ok = false;
    std::string label;
    std::optional<FilePart> part;
    Response res;
    try {
      res = server_->handle(req, upgrade_ok, label, part);
    } catch (const std::exception& e) {
      // A failure answers this request alone; the server and its other connections go on.
      server_->options.log.warn("webview", "a request failed: {}", e.what());
      upgrade_ok = false;
      part.reset();
      res = refusal(req, http::status::internal_server_error, "internal error", server_->policy);
    }
    if (upgrade_ok) {
      stream_.expires_never();
      auto session = std::make_shared<SocketSession>(server_, stream_.release_socket(), std::move(label));
      session->accept(std::move(req));
      return;
    }
    if (part) {
      stream_file(std::move(res), std::move(*part));
      return;
    }
    auto shared = std::make_shared<Response>(std::move(res));
    stream_.expires_after(kRequestTimeout);
    http::async_write(stream_, *shared, [self = shared_from_this(), shared](beast::error_code ec, std::size_t) {
      self->written(ec, shared->keep_alive());
    });
  }

  void written(beast::error_code ec, bool keep_alive) {
    if (ec || !keep_alive) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    read();
  }

  // One file part, streamed behind the response's header a chunk at a time.
  struct Streamed {
    Streamed(Response&& head, FilePart p) : res(std::move(head.base())), part(std::move(p)), left(part.length) {}
    http::response<http::buffer_body> res;
    http::response_serializer<http::buffer_body> serializer{res};
    FilePart part;
    std::uint64_t left;
    std::vector<char> chunk;
  };

  void stream_file(Response head, FilePart part) {
    auto streamed = std::make_shared<Streamed>(std::move(head), std::move(part));
    streamed->chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, streamed->left)));
    streamed->res.body().data = nullptr;
    streamed->res.body().more = true;
    stream_.expires_after(kRequestTimeout);
    http::async_write_header(stream_, streamed->serializer,
                             [self = shared_from_this(), streamed](beast::error_code ec, std::size_t) {
                               if (ec) return self->written(ec, false);
                               self->next_chunk(streamed);
                             });
  }

  void next_chunk(const std::shared_ptr<Streamed>& streamed) {
    auto& body = streamed->res.body();
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(streamed->chunk.size(), streamed->left));
    auto& in = streamed->part.in;
    in.read(streamed->chunk.data(), static_cast<std::streamsize>(n));
    if (!in) {
      // The header promised more bytes than can be read now (the file shrank): only ending the
      // connection tells the client its body is short.
      server_->options.log.warn("webview", "an asset could not be read to its end");
      return written(asio::error::eof, false);
    }
    streamed->left -= n;
    body.data = streamed->chunk.data();
    body.size = n;
    body.more = streamed->left > 0;
    stream_.expires_after(kRequestTimeout);
    http::async_write(stream_, streamed->serializer,
                      [self = shared_from_this(), streamed](beast::error_code ec, std::size_t) {
                        if (ec == http::error::need_buffer) ec = {};
                        if (ec || streamed->serializer.is_done()) {
                          return self->written(ec, streamed->res.keep_alive());
                        }
                        self->next_chunk(streamed);
                      });
  }

  Server::Impl* server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

void Server::Impl::accept() {
  acceptor->async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor || !acceptor->is_open()) return;
    if (!ec) std::make_shared<HttpSession>(this, std::move(socket))->run();
    accept();
  });
}

std::optional<std::string> Server::Impl::window_of_token(std::string_view candidate) const {
  std::optional<std::string> found;
  // Every token is compared, so the time taken does not tell which window's token came close.
  for (const auto& [label, token] : tokens) {
    if (same_secret(candidate, token)) found = label;
  }
  return found;
}

Response Server::Impl::handle(const Request& req, bool& upgrade_ok, std::string& label, std::optional<FilePart>& part) {
  if (req.count(http::field::host) != 1 || !host_allowed(req[http::field::host], port)) {
    return refusal(req, http::status::forbidden, "wrong host", policy);
  }
  // Several Origin headers cannot be told apart from a forged one behind our own.
  if (req.count(http::field::origin) > 1) return refusal(req, http::status::forbidden, "more than one origin", policy);
  std::optional<std::string_view> origin_header;
  if (auto it = req.find(http::field::origin); it != req.end()) origin_header = it->value();
  if (!origin_allowed(origin_header, origin)) return refusal(req, http::status::forbidden, "foreign origin", policy);

  auto params = query_params(req.target());
  std::string query_token;
  std::optional<std::string> query_window;
  if (auto it = params.find("token"); it != params.end()) {
    query_window = window_of_token(it->second);
    if (query_window) query_token = it->second;
  }
  std::optional<std::string> cookie_window;
  if (auto header = req.find(http::field::cookie); !query_window && header != req.end()) {
    if (auto value = cookie_value(header->value(), token_cookie_name(port))) cookie_window = window_of_token(*value);
  }
  if (!query_window && !cookie_window) return refusal(req, http::status::forbidden, "missing or wrong token", policy);

  auto path = decoded_path(req.target());
  if (!path) return refusal(req, http::status::bad_request, "malformed path", policy);

  if (*path == "/ipc") {
    if (!websocket::is_upgrade(req)) return refusal(req, http::status::upgrade_required, "WebSocket only", policy);
    auto it = params.find("label");
    if (it == params.end() || !tokens.count(it->second)) {
      return refusal(req, http::status::forbidden, "unknown window", policy);
    }
    // The browser sends the cookie with every socket of this origin, whichever page opens it: only
    // the query's token says which window the page was opened for.
    if (query_window != it->second) return refusal(req, http::status::forbidden, "not this window's token", policy);
    label = it->second;
    upgrade_ok = true;
    return {};
  }
  if (*path == "/test/emit" && options.on_test_emit) {
    if (req.method() != http::verb::post) return refusal(req, http::status::method_not_allowed, "POST only", policy);
    options.on_test_emit(req.body());
    return make_response(req, http::status::no_content, {}, "text/plain", policy);
  }
  if (*path == "/test/world" && options.on_test_world) {
    if (req.method() != http::verb::post) return refusal(req, http::status::method_not_allowed, "POST only", policy);
    std::string failed = options.on_test_world(req.body());
    if (!failed.empty()) return make_response(req, http::status::bad_request, failed, "text/plain", policy);
    return make_response(req, http::status::no_content, {}, "text/plain", policy);
  }
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    return refusal(req, http::status::method_not_allowed, "GET only", policy);
  }
  if (*path == "/test/windows" && options.on_test_windows) {
    return make_response(req, http::status::ok, options.on_test_windows(), "application/json", policy);
  }
  constexpr std::string_view kAsset = "/asset/";
  if (path->compare(0, kAsset.size(), kAsset) == 0) return asset(req, path->substr(kAsset.size() - 1), part);
  return page_file(req, *path, query_token);
}

Response Server::Impl::page_file(const Request& req, const std::string& path, const std::string& query_token) {
  std::string name = path == "/" ? "index.html" : path.substr(1);
  const EmbeddedFile* file = options.find_file ? options.find_file(name) : find_embedded_ui(name);
  if (!file) return refusal(req, http::status::not_found, "not found", policy);
  Response res = make_response(req, http::status::ok, std::string(file->bytes), content_type_for(name), policy);
  if (name == "index.html" && !query_token.empty()) {
    // The document's own scripts, styles and media requests carry the token in this cookie. Both
    // windows' pages share it; it opens files, never a window's socket.
    res.set(http::field::set_cookie,
            token_cookie_name(port) + "=" + query_token + "; Path=/; HttpOnly; SameSite=Strict");
  }
  return res;
}

Response Server::Impl::asset(const Request& req, const std::string& path, std::optional<FilePart>& part) {
  std::optional<std::filesystem::path> file;
  if (options.resolve_asset) file = options.resolve_asset(std::filesystem::path(path));
  if (!file) return refusal(req, http::status::forbidden, "outside the asset scope", policy);

  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(*file, ec);
  std::ifstream in(*file, std::ios::binary);
  if (ec || !in) return refusal(req, http::status::not_found, "not found", policy);

  ByteRange range{0, size == 0 ? 0 : size - 1};
  RangeResult kind = RangeResult::Whole;
  if (auto header = req.find(http::field::range); header != req.end()) {
    kind = parse_range(header->value(), size, range);
  }
  if (kind == RangeResult::Unsatisfiable) {
    Response res = refusal(req, http::status::range_not_satisfiable, "range not satisfiable", policy);
    res.set(http::field::content_range, "bytes */" + std::to_string(size));
    return res;
  }
  const std::uint64_t length = size == 0 ? 0 : range.last - range.first + 1;
  Response res = make_response(req, kind == RangeResult::Partial ? http::status::partial_content : http::status::ok, {},
                               content_type_for(file->filename().string()), policy);
  res.content_length(length);
  res.set(http::field::accept_ranges, "bytes");
  if (kind == RangeResult::Partial) {
    res.set(http::field::content_range,
            "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + std::to_string(size));
  }
  if (req.method() != http::verb::head && length > 0) {
    in.seekg(static_cast<std::streamoff>(range.first));
    if (!in) return refusal(req, http::status::internal_server_error, "read failed", policy);
    part = FilePart{std::move(in), range.first, length};
  }
  return res;
}

void Server::Impl::bind(const std::string& label, const std::shared_ptr<SocketSession>& session) {
  std::shared_ptr<SocketSession> previous;
  {
    std::lock_guard lock(mutex);
    auto& slot = sockets[label];
    previous = slot.lock();
    slot = session;
  }
  if (previous) previous->close();
  options.log.info("webview", "window {} connected", label);
  if (options.on_connection) options.on_connection(label, true);
}

void Server::Impl::unbind(const std::string& label, const SocketSession* session) {
  bool was_bound = false;
  {
    std::lock_guard lock(mutex);
    auto it = sockets.find(label);
    if (it != sockets.end()) {
      auto current = it->second.lock();
      if (!current || current.get() == session) {
        sockets.erase(it);
        was_bound = current.get() == session;
      }
    }
  }
  if (was_bound && options.on_connection) options.on_connection(label, false);
}

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  for (const auto& label : impl_->options.labels) impl_->tokens.emplace(label, random_token());
}

Server::~Server() { stop(); }

void Server::start() {
  auto& impl = *impl_;
  if (impl.running.exchange(true)) return;
  beast::error_code ec;
  impl.acceptor.emplace(impl.ioc);
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), impl.options.port);
  impl.acceptor->open(endpoint.protocol(), ec);
  // A program started from this one (a relaunch) must be able to bind the same port.
  if (!ec && ::fcntl(impl.acceptor->native_handle(), F_SETFD, FD_CLOEXEC) != 0) {
    ec = beast::error_code(errno, boost::system::system_category());
  }
  if (!ec) impl.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl.acceptor->bind(endpoint, ec);
  if (!ec) impl.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    impl.acceptor.reset();
    impl.running = false;
    throw Error("cannot listen on 127.0.0.1:" + std::to_string(impl.options.port) + ": " + ec.message());
  }
  impl.port = impl.acceptor->local_endpoint().port();
  impl.origin = "http://127.0.0.1:" + std::to_string(impl.port);
  impl.policy = policy_with_socket(impl.options.policy, "ws://127.0.0.1:" + std::to_string(impl.port));
  impl.accept();
  // The thread keeps the server's inside alive: the last owner may let go of the server from a
  // handler running on this very thread (the application ending while a page's call is routed).
  impl.thread = std::thread([keep = impl_] {
    auto guard = asio::make_work_guard(keep->ioc);
    keep->ioc.run();
  });
}

void Server::stop() {
  auto& impl = *impl_;
  if (!impl.running.exchange(false)) return;
  asio::post(impl.ioc, [&impl] {
    beast::error_code ignored;
    if (impl.acceptor) impl.acceptor->close(ignored);
  });
  impl.ioc.stop();
  if (impl.thread.joinable()) {
    if (impl.thread.get_id() == std::this_thread::get_id()) {
      impl.thread.detach();
    } else {
      impl.thread.join();
    }
  }
  std::lock_guard lock(impl.mutex);
  impl.sockets.clear();
}

std::uint16_t Server::port() const { return impl_->port; }
std::string Server::token(const std::string& label) const {
  auto it = impl_->tokens.find(label);
  return it == impl_->tokens.end() ? std::string() : it->second;
}
std::string Server::origin() const { return impl_->origin; }
std::string Server::policy() const { return impl_->policy; }

std::string Server::window_url(const std::string& label) const {
  return impl_->origin + "/?label=" + label + "&token=" + token(label);
}

void Server::send(const std::string& label, std::string message) {
  std::shared_ptr<SocketSession> session;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->sockets.find(label);
    if (it != impl_->sockets.end()) session = it->second.lock();
  }
  if (session && impl_->running) session->send(std::move(message));
}

bool Server::connected(const std::string& label) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->sockets.find(label);
  return it != impl_->sockets.end() && !it->second.expired();
}

}  // namespace platform::webview::browser
