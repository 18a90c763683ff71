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
  int drags = 0;  // native drags started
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
