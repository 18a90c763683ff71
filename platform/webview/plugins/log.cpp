#include "platform/webview/plugins/log.hpp"

#include "diagnostics/log.hpp"
#include "error/ov_error.hpp"
#include "platform/webview/app.hpp"

namespace platform::webview::plugins {

void LogPlugin::initialize(AppHandle& app) {
  if (start_) start_(app);
}

Json LogPlugin::call(std::string_view op, const Json& args, const Caller&) {
  if (op != "log") throw UnsupportedOperation(std::string(op));
  if (!args.is_object() || !args.contains("message") || !args["message"].is_string()) {
    throw OvError::other("log: missing text argument `message`");
  }
  const std::string level = args.value("level", "info");
  diagnostics::Level l;
  if (level == "error")
    l = diagnostics::Level::Error;
  else if (level == "warn")
    l = diagnostics::Level::Warn;
  else if (level == "info")
    l = diagnostics::Level::Info;
  else if (level == "debug")
    l = diagnostics::Level::Debug;
  else if (level == "trace")
    l = diagnostics::Level::Trace;
  else
    throw OvError::other("log: unknown level " + error::debug_quoted(level));
  diagnostics::log(l, "webview", "{}", args["message"].get<std::string>());
  return nullptr;
}

}  // namespace platform::webview::plugins
