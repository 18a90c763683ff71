#pragma once
// The interface between the framework core and a windowing backend (headless, GTK, browser).
//
// A backend shows the windows' pages and carries messages both ways:
//  - page -> core: each text message a page sends (the JSON wire schema of router.hpp) goes to the
//    one router with AppHandle::router().receive(caller, text, reply), on whatever thread the
//    backend received it. `reply` sends the answer back to that same page.
//  - core -> page: deliver(label, text) hands over one event message for a window. It is called
//    from any thread, possibly while the caller holds its own locks, so it must only queue the
//    text and return: never wait for the main thread or for the page. Messages to one window must
//    reach its page in the order of the deliver calls (one FIFO per window).
//  - window records: the core keeps every window's state (Window); the backend is told of each
//    change and applies it natively on its main thread. Page loads are reported with
//    AppHandle::page_loaded, a user's close with AppHandle::close_requested (main thread), and a
//    second launch of the program with AppHandle::reopen.

#include <memory>
#include <string>
#include <string_view>

#include "platform/webview/pointer.hpp"

namespace platform::webview {

class AppHandle;
class MainLoop;
class Window;

class Backend {
 public:
  virtual ~Backend() = default;

  // Once, while the application is built, before any window exists.
  virtual void attach(const AppHandle& app) = 0;
  // A window of the configuration was created (main thread, in configuration order). The backend
  // opens its page and reports the page's loads.
  virtual void create_window(Window& window) = 0;
  // The window's state changed (any thread): apply it natively.
  virtual void window_changed(Window& window) {}
  // A native window drag should start now (any thread).
  virtual void start_dragging(Window& window) {}
  // The window is gone (main thread).
  virtual void window_destroyed(const std::string& label) {}
  // One event message for the page of `label` (any thread): queue it and return.
  virtual void deliver(const std::string& label, std::string message) = 0;
  // Floating windows' native extras, main thread only. A backend whose windows are records has a
  // view for every window, keeps the tracker with the record, and counts a drag whenever the window
  // is visible and not minimised.
  //  - has_view: whether the window has a native view to track and round.
  //  - track_pointer: installs `tracker` on the window's view, replacing (and so destroying) an
  //    earlier one; on success it takes the tracker, on failure it leaves it with the caller.
  //  - begin_drag: starts moving the window with the primary button when that button is held now,
  //    the window is visible and not minimised; whether a drag started.
  virtual bool has_view(Window& window) { return true; }
  virtual bool track_pointer(Window& window, std::unique_ptr<PointerTracker>& tracker);
  virtual bool begin_drag(Window& window);
  // True when another instance of the program already runs and was asked to reopen instead: the
  // program then ends with 0 before building anything.
  virtual bool handed_over() const { return false; }
  // Whether a page of this origin is the application's own page (grants apply only to it).
  virtual bool is_local_origin(std::string_view origin) const = 0;
  // Runs the main loop on the main thread until it quits; returns the exit code.
  virtual int run(MainLoop& loop);
};

}  // namespace platform::webview
