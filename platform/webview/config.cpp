/*
 * Flattens the configured policy into text and looks up window settings by label.
 */
#include "platform/webview/config.hpp"

namespace platform::webview {

std::string AppConfig::csp_text() const {
  std::string out;
  for (const auto& d : csp) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

const WindowConfig* AppConfig::window(const std::string& label) const {
  for (const auto& w : windows) {
    // With duplicate labels the first wins; the pointer aims into windows, so reallocating that
    // vector invalidates it.
    if (w.label == label) return &w;
  }
  return nullptr;
}

}  // namespace platform::webview
