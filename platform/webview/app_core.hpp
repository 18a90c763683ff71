#pragma once
// The shared inside of an application; only the framework's own sources include this.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/webview/app.hpp"
#include "platform/webview/main_loop.hpp"
#include "platform/webview/router.hpp"

namespace platform::webview {

struct AppCore : WindowHost {
  AppCore(AppConfig config_in, GrantSet grants_in, Paths paths_in, std::unique_ptr<Backend> backend_in);

  AppConfig config;
  GrantSet grants;
  Paths paths;
  AssetResolver assets;
  std::unique_ptr<Backend> backend;
  MainLoop loop;
  Router router{*this};

  LogSink log;
  PageLoadHandler page_load;
  InvokeHandler invoke;
  WindowEventHandler window_event;
  RunEventHandler run_event;
  std::vector<std::unique_ptr<Plugin>> plugins;

  // Windows by label, in creation order.
  mutable std::shared_mutex windows_mutex;
  std::vector<std::shared_ptr<Window>> windows;

  // One window holds the focus at a time; focus changes are made under this lock.
  std::mutex focus_mutex;

  // Held while one event is queued to its windows, so every window sees the same order.
  std::mutex events_mutex;

  std::mutex listeners_mutex;
  std::size_t next_listener = 1;
  std::map<std::size_t, std::pair<std::string, std::function<void(const Json&)>>> listeners;

  mutable std::shared_mutex state_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state;

  std::shared_ptr<Window> find_window(std::string_view label) const;
  std::optional<std::string> emit(const std::string* target, std::string_view event, const Json& payload);
  Plugin* find_plugin(std::string_view name) const;
  void dispatch_run_event(const RunEvent& event);

  // WindowHost
  void window_changed(Window& window) override;
  void window_focused(Window& window) override;
  void window_start_dragging(Window& window) override;

  std::weak_ptr<AppCore> self;
};

}  // namespace platform::webview
