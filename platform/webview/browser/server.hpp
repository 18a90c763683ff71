#pragma once
// The browser backend's loopback server: the embedded page over HTTP and each window's IPC over a
// WebSocket, on 127.0.0.1 only. Each window has a token of its own for the run. Every request must
// name the server's own address in its Host, carry one of the tokens (in the query, or in the
// cookie the page receives with its document) and no foreign Origin; a WebSocket names its window
// and must carry that window's token in its query, so a page can only ever speak as the window
// it was opened for. Beast lives only in server.cpp.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/log_sink.hpp"

namespace platform::webview::browser {

struct EmbeddedFile;

struct ServerOptions {
  std::uint16_t port = 0;           // 0: a free port chosen by the system
  std::vector<std::string> labels;  // the windows whose pages may connect
  std::string policy;               // the page's content security policy
  // Canonical path of an asset the page may load, or none when it is outside the scopes.
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)> resolve_asset;
  // The page's files; the embedded build when unset.
  std::function<const EmbeddedFile*(std::string_view path)> find_file;
  // One text message from the page of `label`. `reply` sends one text message back on that same
  // connection (any thread; dropped once the connection is gone). Runs on the server's thread.
  std::function<void(const std::string& label, std::string message, std::function<void(std::string)> reply)> on_message;
  // A page connected (true) or its connection ended (false).
  std::function<void(const std::string& label, bool connected)> on_connection;
  // POST /test/emit, offered only when set: injects an event as the core would emit it.
  std::function<void(std::string body)> on_test_emit;
  // POST /test/world, offered only when set: changes the simulated audio world; answers the error
  // text it returns (400) or nothing when that is empty (204).
  std::function<std::string(std::string body)> on_test_world;
  // GET /test/windows, offered only when set: the window records as JSON.
  std::function<std::string()> on_test_windows;
  LogSink log;
  // Bytes that may wait to be sent to one page. A page that stops reading is disconnected once
  // its queue would grow past this, instead of the program growing without bound.
  std::size_t max_queued_bytes = 32u << 20;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1 and serves on a thread of its own. Throws Error when the port is taken.
  void start();
  // Closes the listener and every connection and joins the thread. Idempotent.
  void stop();

  std::uint16_t port() const;
  std::string token(const std::string& label) const;       // empty for a window the server does not know
  std::string origin() const;                              // http://127.0.0.1:<port>
  std::string window_url(const std::string& label) const;  // the page of one window, with its token
  std::string policy() const;                              // the policy header actually sent

  // Queues a text message to the page of `label`; dropped when none is connected. Any thread,
  // never waits. Messages to one window leave in the order they were queued. A message that
  // would take the queue past max_queued_bytes closes that page's connection instead.
  void send(const std::string& label, std::string message);
  bool connected(const std::string& label) const;

  struct Impl;  // the Beast side, in server.cpp

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::webview::browser
