/*
 * Keeps the record of one window and reports changes to its host. Most operations pass a small
 * function to update, which applies it under the mutex and calls the host after unlocking. Changes
 * coming from the window system take record_native instead, which skips the host so they do not
 * echo back. After mark_destroyed, update throws, while record_native does nothing.
 */
#include "platform/webview/window.hpp"

#include <algorithm>
#include <utility>

#include "platform/webview/error.hpp"

namespace platform::webview {

// The label is copied out before the body moves the configuration into the state.
Window::Window(WindowConfig config, WindowHost* host) : label_(config.label), host_(host) {
  state_.settings = std::move(config);
}

WindowState Window::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// `change` runs with the mutex held, so it must not call a Window method that locks. If it throws,
// the host is not told, so a function that can refuse must do so before it modifies anything.
void Window::update(const std::function<void(WindowState&)>& change) {
  {
    std::lock_guard lock(mutex_);
    if (state_.destroyed) throw Error("window not found: " + label_);
    change(state_);
  }
  // Called after the lock is released because the mutex is not recursive: a host that calls
  // state() from here would otherwise deadlock.
  if (host_ != nullptr) host_->window_changed(*this);
}

void Window::show() {
  update([](WindowState& s) { s.settings.visible = true; });
}

// A hidden window cannot hold the focus, so both flags change under one lock; minimize does the
// same.
void Window::hide() {
  update([](WindowState& s) {
    s.settings.visible = false;
    s.focused = false;
  });
}

void Window::minimize() {
  update([](WindowState& s) {
    s.minimized = true;
    s.focused = false;
  });
}

void Window::unminimize() {
  update([](WindowState& s) { s.minimized = false; });
}

// The host first hears of the changed request count and then of the focus request itself. The
// focused flag is not set here when there is a host; without one, the window marks itself focused.
void Window::set_focus() {
  update([](WindowState& s) {
    if (!s.settings.focusable) throw Error("window cannot take the focus");
    ++s.focus_requests;
  });
  if (host_ != nullptr) {
    host_->window_focused(*this);
  } else {
    set_focused_flag(true);
  }
}

bool Window::is_visible() const {
  std::lock_guard lock(mutex_);
  if (state_.destroyed) throw Error("window not found: " + label_);
  return state_.settings.visible;
}

// The maximum is applied last. With a minimum of 400 by 300 and a maximum of 800 by 600, a request
// for 200 by 900 becomes 400 by 600.
void Window::set_size(Size size) {
  update([size](WindowState& s) {
    // The minimum and maximum sizes bound every resize, as a native window does.
    Size out = size;
    if (s.settings.min_size) {
      out.width = std::max(out.width, s.settings.min_size->width);
      out.height = std::max(out.height, s.settings.min_size->height);
    }
    if (s.settings.max_size) {
      out.width = std::min(out.width, s.settings.max_size->width);
      out.height = std::min(out.height, s.settings.max_size->height);
    }
    s.settings.size = out;
  });
}

void Window::set_min_size(std::optional<Size> size) {
  update([size](WindowState& s) {
    s.settings.min_size = size;
    // A new minimum also grows the current size: 300 by 500 under a minimum of 400 by 400 becomes
    // 400 by 500. Clearing the minimum leaves the size alone.
    if (size) {
      s.settings.size.width = std::max(s.settings.size.width, size->width);
      s.settings.size.height = std::max(s.settings.size.height, size->height);
    }
  });
}

void Window::set_position(Position position) {
  update([position](WindowState& s) { s.settings.position = position; });
}

void Window::set_resizable(bool value) {
  update([value](WindowState& s) { s.settings.resizable = value; });
}

void Window::set_title(std::string title) {
  // Capturing by reference is enough because update runs the function before it returns.
  update([&title](WindowState& s) { s.settings.title = std::move(title); });
}

void Window::set_decorations(bool value) {
  update([value](WindowState& s) { s.settings.decorations = value; });
}

void Window::set_always_on_top(bool value) {
  update([value](WindowState& s) {
    s.settings.always_on_top = value;
    // The two stacking settings exclude each other. Turning this one off does not bring the other
    // back.
    if (value) s.settings.always_on_bottom = false;
  });
}

void Window::set_skip_taskbar(bool value) {
  update([value](WindowState& s) { s.settings.skip_taskbar = value; });
}

void Window::toggle_maximize() {
  update([](WindowState& s) {
    // Only entering the maximized state needs permission, so a window that is already maximized
    // can always be restored.
    if (!s.settings.maximizable && !s.settings.maximized) throw Error("window cannot be maximized");
    s.settings.maximized = !s.settings.maximized;
  });
}

void Window::start_dragging() {
  update([](WindowState& s) { ++s.drags; });
  if (host_ != nullptr) host_->window_start_dragging(*this);
}

void Window::set_chrome(bool floating, double radius) {
  update([floating, radius](WindowState& s) {
    s.settings.transparent = floating;
    s.settings.shadow = !floating;
    // Only the alpha differs: 0 lets the desktop show through, 255 is opaque. The radius is
    // dropped when the chrome is not floating.
    s.settings.background_color = floating ? Rgba{255, 255, 255, 0} : Rgba{255, 255, 255, 255};
    s.corner_radius = floating ? radius : 0;
  });
}

// A late report for a destroyed window is ignored rather than thrown, since the window system may
// still be catching up.
void Window::record_native(const std::function<void(WindowState&)>& change) {
  std::lock_guard lock(mutex_);
  if (!state_.destroyed) change(state_);
}

// Only the flag is guarded by the mutex. The tracker pointer itself is not, which is why this
// belongs to the main thread. Passing null removes the tracker.
void Window::keep_tracker(std::unique_ptr<PointerTracker> tracker) {
  {
    std::lock_guard lock(mutex_);
    state_.pointer_tracked = tracker != nullptr;
  }
  // The earlier tracker is released after the new one is in place.
  std::swap(tracker_, tracker);
}

// Sets the flags directly, since going through update would notify the host. Calling it twice does
// no harm.
void Window::mark_destroyed() {
  {
    std::lock_guard lock(mutex_);
    state_.destroyed = true;
    state_.settings.visible = false;
    state_.focused = false;
    state_.pointer_tracked = false;
  }
  // The view is gone, and with it what tracked it.
  tracker_.reset();
}

void Window::set_focused_flag(bool focused) {
  std::lock_guard lock(mutex_);
  state_.focused = focused;
}

}  // namespace platform::webview
