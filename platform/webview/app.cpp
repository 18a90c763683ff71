/*
 * Builds the application around one shared AppCore and carries its events from start to exit.
 * Builder::build moves its settings into the core, attaches the backend, creates the windows,
 * initialises the plugins and calls the set-up hook; App then reports run events around the
 * backend's loop. AppHandle is a thin front on the same core. The window list, the listeners and
 * the managed state each have their own mutex, and application handlers are called with these
 * released.
 */
#include "platform/webview/app.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "platform/webview/app_core.hpp"
#include "platform/webview/process.hpp"

namespace platform::webview {

int Backend::run(MainLoop& loop) { return loop.run(); }

bool Backend::track_pointer(Window& window, std::unique_ptr<PointerTracker>& tracker) {
  // Ownership goes to the window here, so the caller must not use its pointer afterwards.
  window.keep_tracker(std::move(tracker));
  return true;
}

bool Backend::begin_drag(Window& window) {
  const WindowState s = window.state();
  // A window that is destroyed, hidden or minimised is refused; true means only that the drag was
  // asked for.
  if (s.destroyed || !s.settings.visible || s.minimized) return false;
  window.start_dragging();
  return true;
}

NativeWindow::NativeWindow(std::shared_ptr<AppCore> core, std::shared_ptr<Window> window)
    : core_(std::move(core)), window_(std::move(window)) {}

bool NativeWindow::on_main_thread() const { return core_->loop.on_main_thread(); }
bool NativeWindow::has_view() const { return core_->backend->has_view(*window_); }
bool NativeWindow::track_pointer(std::unique_ptr<PointerTracker>& tracker) const {
  return core_->backend->track_pointer(*window_, tracker);
}
bool NativeWindow::begin_drag() const { return core_->backend->begin_drag(*window_); }

// assets is built from the members config and paths, since the parameters are already moved from.
// Both members must therefore stay declared before assets in AppCore.
AppCore::AppCore(AppConfig config_in, GrantSet grants_in, Paths paths_in, std::unique_ptr<Backend> backend_in)
    : config(std::move(config_in)),
      grants(std::move(grants_in)),
      paths(std::move(paths_in)),
      assets(config.asset_scope, paths),
      backend(std::move(backend_in)) {}

// The shared pointer keeps the window usable even if close_requested takes it off the list right
// after the lookup.
std::shared_ptr<Window> AppCore::find_window(std::string_view label) const {
  std::shared_lock lock(windows_mutex);
  for (const auto& w : windows) {
    if (w->label() == label) return w;
  }
  return nullptr;
}

// A null target means every window and then the listeners; a named target gets the event alone and
// the listeners are skipped. The message is serialised before any lock is taken, so a payload that
// fails returns its error with nothing delivered.
std::optional<std::string> AppCore::emit(const std::string* target, std::string_view event, const Json& payload) {
  std::string message;
  try {
    Json wire = {{"kind", "event"}, {"event", event}, {"payload", payload}};
    // Replaced, not refused, as in replies: a status whose message holds one bad byte must still
    // reach the page, or the page would wait on the previous state forever.
    message = wire.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  {
    // Held across the whole delivery, so two threads emitting at once cannot reach different
    // windows in different orders. It is taken before windows_mutex, and that order must be kept.
    std::lock_guard order(events_mutex);
    std::shared_lock lock(windows_mutex);
    if (target != nullptr) {
      bool found = false;
      for (const auto& w : windows) {
        if (w->label() == *target) {
          backend->deliver(w->label(), std::move(message));
          found = true;
          break;
        }
      }
      if (!found) return fmt::format("window not found: {}", *target);
      return std::nullopt;
    }
    for (const auto& w : windows) backend->deliver(w->label(), message);
  }
  // Copied out so that handlers run without listeners_mutex and may themselves listen, unlisten or
  // emit. A handler removed after the copy can still receive this event.
  std::vector<std::function<void(const Json&)>> handlers;
  {
    std::lock_guard lock(listeners_mutex);
    for (const auto& [id, entry] : listeners) {
      if (entry.first == event) handlers.push_back(entry.second);
    }
  }
  for (auto& h : handlers) h(payload);
  return std::nullopt;
}

Plugin* AppCore::find_plugin(std::string_view name) const {
  for (const auto& p : plugins) {
    if (p->name() == name) return p.get();
  }
  return nullptr;
}

void AppCore::dispatch_run_event(const RunEvent& event) {
  if (!run_event) return;
  // The handle keeps the core alive during the call. It depends on self, which build sets right
  // after creating the core.
  AppHandle handle(self.lock());
  run_event(handle, event);
}

void AppCore::window_changed(Window& window) { backend->window_changed(window); }

void AppCore::window_focused(Window& window) {
  // Makes clearing and setting one step. With the shared lock alone, two reports could both clear
  // the other window first and then both set their own, leaving two windows focused.
  std::lock_guard focus(focus_mutex);
  std::shared_lock lock(windows_mutex);
  for (const auto& w : windows) {
    if (w.get() != &window) w->set_focused_flag(false);
  }
  window.set_focused_flag(true);
}

void AppCore::window_start_dragging(Window& window) { backend->start_dragging(window); }

// ---- AppHandle

WeakAppHandle AppHandle::downgrade() const { return WeakAppHandle(core_); }

const AppConfig& AppHandle::config() const { return core_->config; }
const Identity& AppHandle::package_info() const { return core_->config.identity; }
const Paths& AppHandle::paths() const { return core_->paths; }
const LogSink& AppHandle::log() const { return core_->log; }
const AssetResolver& AppHandle::assets() const { return core_->assets; }
const GrantSet& AppHandle::grants() const { return core_->grants; }

std::shared_ptr<Window> AppHandle::window(std::string_view label) const { return core_->find_window(label); }

NativeWindow AppHandle::native_window(std::string_view label) const {
  auto window = core_->find_window(label);
  if (!window) throw Error(fmt::format("window not found: {}", label));
  return NativeWindow(core_, std::move(window));
}

std::vector<std::shared_ptr<Window>> AppHandle::windows() const {
  // Callers get a snapshot to walk without the lock; it may still hold a window that has closed
  // since.
  std::shared_lock lock(core_->windows_mutex);
  return core_->windows;
}

std::optional<std::string> AppHandle::emit_json(std::string_view event, const Json& payload) const {
  return core_->emit(nullptr, event, payload);
}

std::optional<std::string> AppHandle::emit_json_to(std::string_view label, std::string_view event,
                                                   const Json& payload) const {
  std::string target(label);
  return core_->emit(&target, event, payload);
}

std::size_t AppHandle::listen(std::string event, std::function<void(const Json&)> handler) const {
  std::lock_guard lock(core_->listeners_mutex);
  // Drawn under the lock, so no two listeners share an id.
  std::size_t id = core_->next_listener++;
  core_->listeners.emplace(id, std::make_pair(std::move(event), std::move(handler)));
  return id;
}

void AppHandle::unlisten(std::size_t id) const {
  std::lock_guard lock(core_->listeners_mutex);
  core_->listeners.erase(id);
}

void AppHandle::exit(int code) const {
  // The loop belongs to the core, so a queued task with a strong pointer would make the core keep
  // itself alive.
  std::weak_ptr<AppCore> weak = core_;
  core_->loop.post([weak, code] {
    if (auto core = weak.lock()) core->dispatch_run_event({RunEvent::Kind::ExitRequested, code});
  });
  // Called whatever the handler does, so ExitRequested is a notice and not a chance to refuse.
  core_->loop.quit(code);
}

void AppHandle::restart() const {
  // A successful exec replaces the process image, and lines still buffered would be lost with it.
  core_->log.flush();
  auto exe = current_executable();
  // Stays only when no executable path is found; otherwise exec_replace returning at all counts as
  // failure and its text is logged.
  std::string error = "the running executable is unknown";
  if (exe) error = exec_replace(*exe, current_arguments(), ExecStreams{});
  core_->log.error("app", "could not restart the application: {}", error);
  core_->log.flush();
  std::_Exit(1);
}

void AppHandle::run_on_main_thread(std::function<void()> task) const { core_->loop.post(std::move(task)); }

bool AppHandle::manage_any(std::type_index type, std::shared_ptr<void> value) const {
  std::unique_lock lock(core_->state_mutex);
  return core_->state.emplace(type, std::move(value)).second;
}

// The pointer is used after the lock is gone, which works because registrations add entries and
// never replace one. Lookup is by exact type: a value managed as a derived class is not found
// under its base.
void* AppHandle::state_any(std::type_index type) const {
  std::shared_lock lock(core_->state_mutex);
  auto it = core_->state.find(type);
  return it == core_->state.end() ? nullptr : it->second.get();
}

Router& AppHandle::router() const { return core_->router; }
MainLoop& AppHandle::main_loop() const { return core_->loop; }

void AppHandle::page_loaded(const std::string& label, PageLoad load) const {
  auto window = core_->find_window(label);
  if (window && core_->page_load) core_->page_load(*window, load);
}

void AppHandle::close_requested(const std::string& label) const {
  auto window = core_->find_window(label);
  if (!window) return;
  WindowEvent event;
  event.kind = WindowEvent::Kind::CloseRequested;
  if (core_->window_event) core_->window_event(*window, event);
  if (event.close_prevented()) return;
  {
    std::unique_lock lock(core_->windows_mutex);
    // Taken off the list first, so lookups and broadcasts stop finding the window before it is
    // marked destroyed. The local pointer keeps it alive for the Destroyed event, and a second
    // report for the same label returns early.
    std::erase(core_->windows, window);
  }
  window->mark_destroyed();
  core_->backend->window_destroyed(label);
  WindowEvent destroyed;
  destroyed.kind = WindowEvent::Kind::Destroyed;
  if (core_->window_event) core_->window_event(*window, destroyed);
}

void AppHandle::reopen() const {
  std::weak_ptr<AppCore> weak = core_;
  core_->loop.post([weak] {
    if (auto core = weak.lock()) core->dispatch_run_event({RunEvent::Kind::Reopen, 0});
  });
}

// ---- App

App::~App() {
  // An App that was moved from has no core left to clear.
  if (!core_) return;
  // A handler may hold an AppHandle and so own the core that stores it; clearing the handlers
  // breaks that cycle. Plugins and managed state are not cleared here, so they should keep a
  // WeakAppHandle instead.
  core_->page_load = nullptr;
  core_->invoke = nullptr;
  core_->window_event = nullptr;
  core_->run_event = nullptr;
  std::lock_guard lock(core_->listeners_mutex);
  core_->listeners.clear();
}

void App::start(RunEventHandler handler) {
  // Installed first, because dispatch_run_event drops an event while no handler is set.
  core_->run_event = std::move(handler);
  core_->dispatch_run_event({RunEvent::Kind::Ready, 0});
}

int App::run(RunEventHandler handler) {
  start(std::move(handler));
  int code = core_->backend->run(core_->loop);
  // Sent after the backend's loop has returned, so this function runs no task that the handler
  // posts.
  core_->dispatch_run_event({RunEvent::Kind::Exit, code});
  return code;
}

// ---- Builder

Builder::Builder() = default;
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::on_page_load(PageLoadHandler handler) {
  page_load_ = std::move(handler);
  return *this;
}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_event_ = std::move(handler);
  return *this;
}

Builder& Builder::log_sink(LogSink sink) {
  log_ = std::move(sink);
  return *this;
}

Builder& Builder::paths(Paths paths) {
  paths_ = std::move(paths);
  return *this;
}

App Builder::build(AppConfig config, GrantSet grants, std::unique_ptr<Backend> backend) {
  auto fail = [](const std::string& what) {
    return BuildError(fmt::format("failed to build the application: {}", what));
  };
  std::shared_ptr<AppCore> core;
  try {
    // The identifier is read here because the next statement moves config away.
    Paths paths = paths_ ? *paths_ : Paths::from_environment(config.identity.identifier);
    core = std::make_shared<AppCore>(std::move(config), std::move(grants), std::move(paths), std::move(backend));
  } catch (const std::exception& e) {
    throw fail(e.what());
  }
  core->self = core;
  // These parts are moved out of the builder, so it serves for one build. They are in place before
  // attach, so a report made while windows are being created already finds its handler.
  core->log = std::move(log_);
  core->page_load = std::move(page_load_);
  core->invoke = std::move(invoke_);
  core->window_event = std::move(window_event_);
  core->plugins = std::move(plugins_);
  AppHandle handle(core);
  for (auto& [type, value] : managed_) {
    std::unique_lock lock(core->state_mutex);
    core->state.emplace(type, std::move(value));  // the first registration wins
  }
  core->backend->attach(handle);
  for (const auto& wc : core->config.windows) {
    if (!wc.create) continue;
    // The window gets a plain pointer to the core, because the core owns the window and a shared
    // one would form a cycle.
    auto window = std::make_shared<Window>(wc, core.get());
    {
      std::unique_lock lock(core->windows_mutex);
      // Listed before the backend creates it, so a report by label during creation can find it.
      core->windows.push_back(window);
    }
    core->backend->create_window(*window);
  }
  for (auto& plugin : core->plugins) {
    try {
      plugin->initialize(handle);
    } catch (const std::exception& e) {
      // If a plugin named store throws "disk full", the text becomes "failed to build the
      // application: plugin store: disk full"; later plugins and the set-up hook do not run.
      throw fail(fmt::format("plugin {}: {}", plugin->name(), e.what()));
    }
  }
  // Runs last, so the hook can already use the windows, the managed state and the initialised
  // plugins.
  if (setup_) {
    try {
      setup_(handle);
    } catch (const std::exception& e) {
      throw fail(e.what());
    }
  }
  return App(core);
}

}  // namespace platform::webview
