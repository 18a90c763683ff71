#pragma once
// The headless backend: windows are records, each window's page is a FIFO of the messages the
// core sent it, and a test (or the program run with --headless) plays the page: it sends invokes,
// closes windows and launches the program again.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/webview/app.hpp"
#include "platform/webview/backend.hpp"

namespace platform::webview::headless {

// The origin the headless pages have; it counts as the application's own page.
inline constexpr const char* kLocalOrigin = "app://localhost";

struct Reply {
  bool ok = false;
  Json value;         // when ok
  std::string error;  // when not ok
};

class HeadlessBackend : public Backend {
 public:
  void attach(const AppHandle& app) override;
  void create_window(Window& window) override;
  void window_destroyed(const std::string& label) override;
  void deliver(const std::string& label, std::string message) override;
  bool is_local_origin(std::string_view origin) const override { return origin == kLocalOrigin; }

  // The page of `label` sends one raw message; returns the reply it got within `timeout`, if any.
  std::optional<std::string> send(const std::string& label, const std::string& message,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                  const std::string& origin = kLocalOrigin);
  // The page of `label` invokes `cmd` and waits for the answer. A call that is never answered
  // within `timeout` gives an error reply with the text "no answer".
  Reply invoke(const std::string& label, const std::string& cmd, Json args = Json::object(),
               std::chrono::milliseconds timeout = std::chrono::seconds(5), const std::string& origin = kLocalOrigin);

  // Event messages the page of `label` received, oldest first, as {"event","payload"} objects.
  std::vector<Json> events(const std::string& label) const;
  // Waits until the page of `label` holds at least `count` events.
  bool wait_events(const std::string& label, std::size_t count, std::chrono::milliseconds timeout) const;
  void clear_events(const std::string& label);

  // User actions, delivered on the main thread in order with everything else queued there.
  void user_close(const std::string& label);
  void reload(const std::string& label);
  void launch_again();
  // Runs what is queued on the main thread now (tests drive the loop themselves).
  std::optional<int> pump();

 private:
  WeakAppHandle app_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::deque<std::string>> pages_;
  std::atomic<long long> next_id_{1};
};

}  // namespace platform::webview::headless
