#pragma once
// The one IPC router every backend feeds. The wire schema (JSON text, the same on every transport):
//   page -> core  {"kind":"invoke","id":7,"cmd":"bridge_status","args":{...}}
//   core -> page  {"kind":"reply","id":7,"ok":true,"value":...}
//                 {"kind":"reply","id":7,"ok":false,"error":"<text>"}
//                 {"kind":"event","event":"caption","payload":...}
// A `cmd` of the form "plugin:<group>.<operation>" is a framework or plugin operation: it is checked
// against the window grants (operation, calling window, page origin) and never reaches the
// application's invoke handler. Every other `cmd` is an application command, handed to the invoke
// handler ungated. Every invoke gets exactly one reply.

#include <string>
#include <string_view>

#include "platform/webview/invoke.hpp"
#include "platform/webview/json.hpp"
#include "platform/webview/plugin.hpp"

namespace platform::webview {

struct AppCore;

class Router {
 public:
  explicit Router(AppCore& core) : core_(core) {}

  // One text message from the page of `caller`, on the receiving thread. `reply` carries the
  // answer back to that page. A message that is not a well-formed invoke is logged and dropped
  // (it has no id to answer); a well-formed one is always answered.
  void receive(const Caller& caller, std::string_view message, ReplyFn reply);

  // A parsed invocation.
  void invoke(const Caller& caller, Json id, std::string cmd, Json args, ReplyFn reply);

  // Texts of the framework's own refusals.
  static std::string not_found_text(std::string_view cmd);
  static std::string refused_text(std::string_view cmd, std::string_view label);
  static std::string unsupported_text(std::string_view cmd);

 private:
  void plugin_call(const Caller& caller, std::string_view cmd, const Json& args, const Resolver& resolver);
  AppCore& core_;
};

}  // namespace platform::webview
