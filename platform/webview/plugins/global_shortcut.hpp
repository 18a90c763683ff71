#pragma once
// The global-shortcut plugin. The application installs no shortcut of its own; the page may
// register, unregister and ask about shortcuts, which this platform only records.
//   register {shortcuts: [s]} or {shortcut: s} -> null
//   unregister {shortcuts: [s]} or {shortcut: s} -> null
//   is_registered {shortcut: s} or {shortcuts: [s, ...]} -> bool (of the first)
// An empty list is refused.

#include <mutex>
#include <set>
#include <string>

#include "platform/webview/plugin.hpp"

namespace platform::webview::plugins {

class GlobalShortcutPlugin : public Plugin {
 public:
  std::string name() const override { return "global_shortcut"; }
  Json call(std::string_view operation, const Json& args, const Caller& caller) override;
  bool is_registered(const std::string& shortcut) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> registered_;
};

}  // namespace platform::webview::plugins
