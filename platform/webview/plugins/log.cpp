/*
 * Passes the page's log lines to the sink that initialize() stored; until then the sink is a
 * default one, which drops them.
 */
#include "platform/webview/plugins/log.hpp"

#include "platform/webview/error.hpp"
#include "platform/webview/app.hpp"

namespace platform::webview::plugins {

void LogPlugin::initialize(AppHandle& app) {
  sink_ = app.log();
  if (start_) start_(app);
}

Json LogPlugin::call(std::string_view op, const Json& args, const Caller&) {
  if (op != "log") throw UnsupportedOperation(std::string(op));
  if (!args.is_object() || !args.contains("message") || !args["message"].is_string()) {
    throw Error("log: missing text argument `message`");
  }
  // A missing level counts as info, and a level that is not a text makes value() throw. Names are
  // matched exactly, so "Error" is refused as unknown.
  const std::string level = args.value("level", "info");
  LogLevel l;
  if (level == "error")
    l = LogLevel::Error;
  else if (level == "warn")
    l = LogLevel::Warn;
  else if (level == "info")
    l = LogLevel::Info;
  else if (level == "debug")
    l = LogLevel::Debug;
  else if (level == "trace")
    l = LogLevel::Trace;
  else
    throw Error("log: unknown level " + json_quoted(level));
  sink_.write(l, "webview", args["message"].get<std::string>());
  return nullptr;
}

}  // namespace platform::webview::plugins
