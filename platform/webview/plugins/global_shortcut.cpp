/*
 * Keeps the page's shortcuts as a set of plain texts behind one mutex. call() parses the whole
 * argument before it locks, so a bad list throws with nothing changed.
 */
#include "platform/webview/plugins/global_shortcut.hpp"

#include <vector>

#include "platform/webview/error.hpp"

namespace platform::webview::plugins {

namespace {

std::vector<std::string> shortcuts_of(const Json& args) {
  std::vector<std::string> out;
  // The list wins when both arguments are present; a `shortcuts` that is not an array falls
  // through to `shortcut`.
  if (args.is_object() && args.contains("shortcuts") && args["shortcuts"].is_array()) {
    for (const auto& s : args["shortcuts"]) {
      if (!s.is_string()) throw Error("global_shortcut: a shortcut must be a text");
      out.push_back(s.get<std::string>());
    }
  } else if (args.is_object() && args.contains("shortcut") && args["shortcut"].is_string()) {
    out.push_back(args["shortcut"].get<std::string>());
  } else {
    throw Error("global_shortcut: missing argument `shortcut`");
  }
  // Every operation acts on at least one shortcut; is_registered answers for the first.
  if (out.empty()) throw Error("global_shortcut: the list of shortcuts is empty");
  return out;
}

}  // namespace

Json GlobalShortcutPlugin::call(std::string_view op, const Json& args, const Caller&) {
  if (op == "is_registered") {
    auto list = shortcuts_of(args);
    // is_registered() locks the mutex itself, so it must be called without holding it.
    return is_registered(list.front());
  }
  if (op == "register" || op == "unregister") {
    auto list = shortcuts_of(args);
    std::lock_guard lock(mutex_);
    // Registering a text twice leaves one entry, which a single unregister removes; unregistering
    // an unknown text changes nothing.
    for (const auto& s : list) {
      if (op == "register")
        registered_.insert(s);
      else
        registered_.erase(s);
    }
    return nullptr;
  }
  throw UnsupportedOperation(std::string(op));
}

bool GlobalShortcutPlugin::is_registered(const std::string& shortcut) const {
  std::lock_guard lock(mutex_);
  return registered_.count(shortcut) > 0;
}

}  // namespace platform::webview::plugins
