/*
 * Finds an embedded file by binary search, which relies on embedded_ui() being sorted by path; a
 * near miss is told apart by the final equality test.
 */
#include "platform/webview/browser/embedded_ui.hpp"

#include <algorithm>

namespace platform::webview::browser {

const EmbeddedFile* find_embedded_ui(std::string_view path) {
  auto files = embedded_ui();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  return it != files.end() && it->path == path ? &*it : nullptr;
}

}  // namespace platform::webview::browser
