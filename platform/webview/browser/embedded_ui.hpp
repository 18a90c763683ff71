#pragma once
// The web user interface's build output, compiled into the program.

#include <span>
#include <string_view>

namespace platform::webview::browser {

struct EmbeddedFile {
  std::string_view path;  // relative to the build folder, "/"-separated: "index.html", "assets/x.js"
  std::string_view bytes;
};

// Every file of the embedded build, sorted by path.
std::span<const EmbeddedFile> embedded_ui();

// The file at `path` (no leading "/"), or null.
const EmbeddedFile* find_embedded_ui(std::string_view path);

}  // namespace platform::webview::browser
