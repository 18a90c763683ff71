#pragma once
// A window of the application: its live settings (created from its WindowConfig) and the
// operations the core and the pages perform on it. Every operation is thread-safe; the backend is
// told of each change and applies it natively on its own main thread. Operations on a destroyed
// window fail with Error.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/webview/config.hpp"
#include "platform/webview/pointer.hpp"

namespace platform::webview {

class Window;

// What a window reports to the application that owns it.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual void window_changed(Window& window) = 0;
  virtual void window_focused(Window& window) = 0;
  virtual void window_start_dragging(Window& window) = 0;
};

struct WindowState {
  WindowConfig settings;  // current values: visible, size, title, decorations...
  bool minimized = false;
  bool focused = false;
  bool destroyed = false;
  int drags = 0;           // native drags started
  int focus_requests = 0;  // set_focus calls: each brings the window forward natively
  // The view's rounded corners in points (0: square corners); see Window::set_chrome.
  double corner_radius = 0;
  // Physical pixels per point, as the window system reports it for the window's screen.
  double scale_factor = 1.0;
  // Whether a pointer tracker watches the window's view.
  bool pointer_tracked = false;
};

class Window {
 public:
  Window(WindowConfig config, WindowHost* host);

  const std::string& label() const { return label_; }
  WindowState state() const;

  void show();
  void hide();
  void minimize();
  void unminimize();
  void set_focus();
  bool is_visible() const;
  void set_size(Size size);
  void set_min_size(std::optional<Size> size);
  void set_position(Position position);
  void set_resizable(bool value);
  void set_title(std::string title);
  void set_decorations(bool value);
  void set_always_on_top(bool value);
  void set_skip_taskbar(bool value);
  void toggle_maximize();
  void start_dragging();
  // Floating chrome: a clear, shadowless window whose view is rounded with `radius`. Otherwise an
  // opaque white window with a shadow and square corners, as the window system draws any other.
  void set_chrome(bool floating, double radius);

  // Called by the backend: a change the window system made (the user resized, moved, minimised or
  // focused the window). The record follows it without telling the backend back.
  void record_native(const std::function<void(WindowState&)>& change);

  // The pointer tracker of a backend whose windows are records (the record stands for the view).
  // Keeping another one destroys the first. Main thread.
  void keep_tracker(std::unique_ptr<PointerTracker> tracker);
  PointerTracker* tracker() const { return tracker_.get(); }

  // Called by the application only.
  void mark_destroyed();
  void set_focused_flag(bool focused);

 private:
  // Applies `change` to the live state and tells the host; throws when destroyed.
  void update(const std::function<void(WindowState&)>& change);

  const std::string label_;
  WindowHost* host_;
  mutable std::mutex mutex_;
  WindowState state_;
  std::unique_ptr<PointerTracker> tracker_;
};

// An event of one window, delivered to the window-event handler on the main thread.
struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed };
  Kind kind = Kind::CloseRequested;

  // A close request that is prevented leaves the window open.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  bool close_prevented_ = false;
};

}  // namespace platform::webview
