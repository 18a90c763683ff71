#pragma once
// The application's folders. On Linux they follow the XDG base directories, named by the
// application identifier. Tests build a Paths of their own inside a temporary folder.

#include <filesystem>
#include <string>

namespace platform::webview {

struct Paths {
  std::filesystem::path data;       // $XDG_DATA_HOME/<identifier>
  std::filesystem::path cache;      // $XDG_CACHE_HOME/<identifier>
  std::filesystem::path log;        // $XDG_STATE_HOME/<identifier>
  std::filesystem::path temp;       // $TMPDIR or /tmp
  std::filesystem::path resources;  // the folder of the running executable

  // Resolved from the environment. Throws OvError when no home folder is known.
  static Paths from_environment(const std::string& identifier);
};

}  // namespace platform::webview
