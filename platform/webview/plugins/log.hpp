#pragma once
// The logging plugin: starts the application's logger on its files when the application is built
// (a failure there fails start-up) and takes the page's log lines ("plugin:log.log" with
// {level: "error"|"warn"|"info"|"debug"|"trace", message}) into the application's log sink, target
// "webview".

#include <functional>

#include "platform/webview/log_sink.hpp"
#include "platform/webview/plugin.hpp"

namespace platform::webview::plugins {

class LogPlugin : public Plugin {
 public:
  // `start` sets up the logger's outputs from the application's folders; throws on failure.
  explicit LogPlugin(std::function<void(AppHandle& app)> start = {}) : start_(std::move(start)) {}

  std::string name() const override { return "log"; }
  void initialize(AppHandle& app) override;
  Json call(std::string_view operation, const Json& args, const Caller& caller) override;

 private:
  std::function<void(AppHandle& app)> start_;
  LogSink sink_;
};

}  // namespace platform::webview::plugins
