#pragma once
// The browser backend: each window's page is the embedded user interface opened in an ordinary
// browser from a loopback address, and its IPC travels over a WebSocket bound to the window's
// label. Windows themselves are records (nothing is drawn), as in the headless backend. The
// program picks it where no desktop window can be shown, or when started with --browser.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "platform/webview/app.hpp"
#include "platform/webview/backend.hpp"

namespace platform::webview::browser {

class Server;

struct BrowserOptions {
  std::uint16_t port = 0;  // 0: a free port
  // Offers POST /test/emit, through which end-to-end tests make the core emit an event.
  bool test_hooks = false;
  // Where the windows' addresses are printed on start; null prints nothing.
  std::FILE* announce = stdout;
  // With the test hooks: POST /test/world hands its body here (the program's simulated world).
  std::function<std::string(std::string body)> test_world;
};

class BrowserBackend : public Backend {
 public:
  explicit BrowserBackend(BrowserOptions options = {});
  ~BrowserBackend() override;

  // Starts the server for the configuration's windows; throws Error when the port is taken.
  void attach(const AppHandle& app) override;
  // Prints "window <label>: <url>" for the window.
  void create_window(Window& window) override;
  void deliver(const std::string& label, std::string message) override;
  bool is_local_origin(std::string_view origin) const override;

  std::uint16_t port() const;
  std::string window_url(const std::string& label) const;

 private:
  BrowserOptions options_;
  WeakAppHandle app_;
  std::unique_ptr<Server> server_;
};

// Test hooks are on when the environment sets OV_BROWSER_TEST_HOOKS=1.
std::unique_ptr<Backend> make_browser_backend(std::uint16_t port,
                                              std::function<std::string(std::string body)> test_world = {});

}  // namespace platform::webview::browser
