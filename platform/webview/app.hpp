#pragma once
// The application object of the desktop framework: a builder configured in start-up's order, the
// application it builds (windows, plugins, set-up hook) and the handle every part of the program
// holds.
//
// AppHandle is cheap to copy and usable from any thread:
//  - emit(event, payload) sends to every window (and to the application's own listeners),
//    emit_to(label, event, payload) to one window. The payload is serialised at the call and
//    queued for each window without waiting for the main thread, so both may be called under a
//    lock. Events reach each window in the order of the calls. Failures come back as an error text.
//  - manage<T>() / state<T>() / try_state<T>(): managed state by type; the first registration wins.
//  - window(label), windows(), config(), package_info(), paths(), assets().
//  - exit(code), restart(), run_on_main_thread(fn).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "platform/webview/error.hpp"
#include "platform/webview/assets.hpp"
#include "platform/webview/backend.hpp"
#include "platform/webview/config.hpp"
#include "platform/webview/grants.hpp"
#include "platform/webview/invoke.hpp"
#include "platform/webview/json.hpp"
#include "platform/webview/log_sink.hpp"
#include "platform/webview/paths.hpp"
#include "platform/webview/plugin.hpp"
#include "platform/webview/window.hpp"

namespace platform::webview {

class Router;
class MainLoop;
struct AppCore;

enum class PageLoad { Started, Finished };

struct RunEvent {
  enum class Kind {
    Ready,          // the loop starts
    Reopen,         // the program was launched again while running (the desktop's "reopen")
    ExitRequested,  // exit(code) was asked for
    Exit,           // the loop is about to end
  };
  Kind kind = Kind::Ready;
  int code = 0;  // ExitRequested, Exit
};

class AppHandle;
using PageLoadHandler = std::function<void(Window& window, PageLoad load)>;
using WindowEventHandler = std::function<void(Window& window, WindowEvent& event)>;
using RunEventHandler = std::function<void(AppHandle& app, const RunEvent& event)>;
using SetupHook = std::function<void(AppHandle& app)>;

class WeakAppHandle;

// The native window behind a window record, as the program's own native layer takes it: what it
// may do to the window's view beyond the record (see Backend). Valid while the application lives.
class NativeWindow {
 public:
  NativeWindow(std::shared_ptr<AppCore> core, std::shared_ptr<Window> window);
  Window& window() const { return *window_; }
  bool on_main_thread() const;
  // The backend's view operations on this window (main thread).
  bool has_view() const;
  bool track_pointer(std::unique_ptr<PointerTracker>& tracker) const;
  bool begin_drag() const;

 private:
  std::shared_ptr<AppCore> core_;
  std::shared_ptr<Window> window_;
};

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // A handle that does not keep the application alive (for objects the application owns).
  WeakAppHandle downgrade() const;

  const AppConfig& config() const;
  const Identity& package_info() const;
  const Paths& paths() const;
  // The sink the application handed to the builder.
  const LogSink& log() const;
  const AssetResolver& assets() const;
  const GrantSet& grants() const;

  std::shared_ptr<Window> window(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;
  // The native window of `label`; throws Error "window not found: <label>" when there is none.
  NativeWindow native_window(std::string_view label) const;

  // Each returns an error text, or none on success.
  std::optional<std::string> emit_json(std::string_view event, const Json& payload) const;
  std::optional<std::string> emit_json_to(std::string_view label, std::string_view event, const Json& payload) const;
  template <class T>
  std::optional<std::string> emit(std::string_view event, const T& payload) const {
    try {
      return emit_json(event, Json(payload));
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  }
  template <class T>
  std::optional<std::string> emit_to(std::string_view label, std::string_view event, const T& payload) const {
    try {
      return emit_json_to(label, event, Json(payload));
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  }

  // The application's own listeners of events emitted to every window. Called on the emitting
  // thread, after the windows' messages are queued and outside the framework's locks.
  std::size_t listen(std::string event, std::function<void(const Json& payload)> handler) const;
  void unlisten(std::size_t id) const;

  // Asks the loop to end with `code` (any thread).
  void exit(int code) const;
  // Replaces the process with a fresh start of the same executable and arguments.
  [[noreturn]] void restart() const;
  // Runs `task` on the main thread, after what is already queued there (any thread).
  void run_on_main_thread(std::function<void()> task) const;

  // Managed state by type. manage returns false (and drops the value) when a T is already managed.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_any(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  bool manage(T value) const {
    return manage(std::make_shared<T>(std::move(value)));
  }
  template <class T>
  T* try_state() const {
    return static_cast<T*>(state_any(std::type_index(typeid(T))));
  }
  // Throws Error when no T is managed.
  template <class T>
  T& state() const {
    if (T* value = try_state<T>()) return *value;
    throw Error(std::string("state not managed: ") + typeid(T).name());
  }

  Router& router() const;
  MainLoop& main_loop() const;

  // Reported by backends.
  void page_loaded(const std::string& label, PageLoad load) const;  // main thread
  void close_requested(const std::string& label) const;             // main thread
  void reopen() const;                                              // any thread

 private:
  bool manage_any(std::type_index type, std::shared_ptr<void> value) const;
  void* state_any(std::type_index type) const;
  std::shared_ptr<AppCore> core_;
};

class WeakAppHandle {
 public:
  WeakAppHandle() = default;
  explicit WeakAppHandle(std::weak_ptr<AppCore> core) : core_(std::move(core)) {}
  std::optional<AppHandle> lock() const {
    if (auto core = core_.lock()) return AppHandle(std::move(core));
    return std::nullopt;
  }

 private:
  std::weak_ptr<AppCore> core_;
};

// One invocation of an application command from a page.
struct Invocation {
  std::string cmd;
  Json args = Json::object();
  // A raw byte payload in place of the argument object (transports that carry binary bodies).
  std::optional<std::string> bytes;
  std::string window;  // label of the invoking window
  Resolver resolver;
  AppHandle app;
};

// The application's one handler of command invocations. Returns whether it took the command; a
// handler that takes it answers through (a copy of) the resolver, now or later. When it returns
// false the framework rejects the call with "Command {} not found".
using InvokeHandler = std::function<bool(Invocation& invocation)>;

// Thrown by Builder::build: a plugin's initialisation or the set-up hook failed.
struct BuildError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class App {
 public:
  App(App&&) noexcept = default;
  App& operator=(App&&) noexcept = default;
  // Drops the handlers and listeners, which may hold handles of their own.
  ~App();
  AppHandle handle() const { return AppHandle(core_); }
  // Runs the main loop with `handler` until exit; returns the exit code. Main thread.
  int run(RunEventHandler handler);
  // Installs the run-event handler and reports Ready without running the loop, for callers that
  // drive the loop themselves (tests pumping the headless backend).
  void start(RunEventHandler handler);

 private:
  friend class Builder;
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  std::shared_ptr<AppCore> core_;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;

  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    managed_.emplace_back(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
    return *this;
  }
  template <class T>
  Builder& manage(T value) {
    return manage(std::make_shared<T>(std::move(value)));
  }
  Builder& on_page_load(PageLoadHandler handler);
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  // The application's folders; by default resolved from the environment and the identifier.
  Builder& paths(Paths paths);
  // Where the framework's own lines and the page's log calls go.
  Builder& log_sink(LogSink sink);

  // Creates the windows of the configuration, initialises the plugins in order and runs the
  // set-up hook, all on the calling (main) thread. Throws BuildError.
  App build(AppConfig config, GrantSet grants, std::unique_ptr<Backend> backend);

 private:
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> managed_;
  PageLoadHandler page_load_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_;
  InvokeHandler invoke_;
  WindowEventHandler window_event_;
  std::optional<Paths> paths_;
  LogSink log_;
};

}  // namespace platform::webview
