#pragma once
// The desktop backend: each window is a GTK 3 window hosting a WebKitGTK web view, everything on
// the GTK main thread, which drains the framework's MainLoop through its waker.
//
//  - The page comes from the secure scheme ov://localhost/ (the embedded build, with the policy
//    header); recordings from asset://localhost/<percent-encoded path> through the asset scope, with
//    byte ranges. A navigation or new window to any other address is refused.
//  - Each web view has its own user-content manager: a document-start script tells the page its
//    label, and the script-message handler "ov" (with reply) feeds the router as that window, so a
//    page cannot speak for another window whatever it writes into its globals.
//  - deliver() only queues: one FIFO per window, evaluated on the main thread into __ovReceive in
//    order once the page has loaded.
//  - Window records are applied natively; what the user or the window system changes (size,
//    place, minimising, focus, scale) flows back into the record.
//  - One instance per identifier through GtkApplication: a second launch asks the first to reopen
//    and ends. Ctrl+Q in any window quits with 0.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/webview/app.hpp"
#include "platform/webview/backend.hpp"
#include "platform/webview/browser/embedded_ui.hpp"

namespace platform::webview::gtk {

// The origin of the application's own pages.
inline constexpr const char* kLocalOrigin = "ov://localhost";

struct GtkOptions {
  // The single-instance name (the configuration's identifier).
  std::string identifier;
  LogSink log;
  // The page's files; the embedded build when unset.
  std::function<const browser::EmbeddedFile*(std::string_view path)> find_file;
};

class GtkBackend : public Backend {
 public:
  // Opens the display (X11 preferred) and claims the identifier; null when no display opens.
  static std::unique_ptr<GtkBackend> open(GtkOptions options);
  ~GtkBackend() override;

  void attach(const AppHandle& app) override;
  void create_window(Window& window) override;
  void window_changed(Window& window) override;
  void start_dragging(Window& window) override;
  void window_destroyed(const std::string& label) override;
  void deliver(const std::string& label, std::string message) override;
  bool is_local_origin(std::string_view origin) const override { return origin == kLocalOrigin; }
  int run(MainLoop& loop) override;
  bool has_view(Window& window) override;
  bool track_pointer(Window& window, std::unique_ptr<PointerTracker>& tracker) override;
  bool begin_drag(Window& window) override;
  bool handed_over() const override;

  // Tests and tools. Turns the GTK loop (draining `loop` too) until `done` holds or `timeout`
  // passes; whether it held. Main thread.
  bool spin(MainLoop& loop, const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Runs `body` as the body of an async function in the page of `label`; `result` receives the JSON
  // text of its value, or "error: <message>". Main thread.
  void run_script(const std::string& label, const std::string& body, std::function<void(std::string)> result);
  // The GtkWindow of `label` (a GtkWidget*), or null.
  void* native_window(const std::string& label) const;

  struct Impl;

 private:
  explicit GtkBackend(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::webview::gtk
