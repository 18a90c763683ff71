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
  std::filesystem::path runtime{};  // user_runtime_dir(): private to the user, unlike temp

  // Resolved from the environment. Throws Error when no home folder is known.
  static Paths from_environment(const std::string& identifier);
};

// The user's own folder for files that other users must not see (recordings of speech):
// $XDG_RUNTIME_DIR, else the user's cache root ($XDG_CACHE_HOME, else ~/.cache). Never the shared
// temporary folder. Read from the environment on every call.
std::filesystem::path user_runtime_dir();

}  // namespace platform::webview
