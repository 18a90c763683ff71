/*
 * Picks folders from environment variables, taking a value only when it starts with a slash.
 * from_environment() appends the identifier to data, cache and log alone, while temp, resources
 * and runtime stay bare. Nothing here creates a folder or checks that it exists.
 */
#include "platform/webview/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "platform/webview/error.hpp"
#include "platform/webview/process.hpp"

namespace platform::webview {

namespace {

// An unset, empty or relative value gives the fallback: XDG_CACHE_HOME=cache with home /home/u
// yields /home/u/.cache.
std::filesystem::path env_dir(const char* name, const std::filesystem::path& home, const char* fallback) {
  const char* value = std::getenv(name);
  // XDG says relative values are invalid and must be ignored.
  if (value != nullptr && value[0] == '/') return value;
  return home / fallback;
}

}  // namespace

std::filesystem::path user_runtime_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return runtime;
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache != nullptr && cache[0] == '/') return cache;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::filesystem::path(home) / ".cache";
  // No usable environment (a service started bare): the password database still knows the home.
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') {
    // The path takes its own copy of pw_dir, because a later getpwuid() may overwrite the record.
    return std::filesystem::path(pw->pw_dir) / ".cache";
  }
  throw Error("unknown path: no home folder");
}

Paths Paths::from_environment(const std::string& identifier) {
  const char* home_env = std::getenv("HOME");
  // There is no turn to the password database here, so a missing HOME throws even when the XDG
  // variables are all set.
  if (home_env == nullptr || home_env[0] != '/') throw Error("unknown path: no home folder");
  const std::filesystem::path home = home_env;
  Paths paths;
  paths.data = env_dir("XDG_DATA_HOME", home, ".local/share") / identifier;
  paths.cache = env_dir("XDG_CACHE_HOME", home, ".cache") / identifier;
  paths.log = env_dir("XDG_STATE_HOME", home, ".local/state") / identifier;
  const char* tmp = std::getenv("TMPDIR");
  paths.temp = (tmp != nullptr && tmp[0] == '/') ? std::filesystem::path(tmp) : std::filesystem::path("/tmp");
  auto exe = current_executable();
  // An unknown executable leaves resources empty instead of failing start-up.
  paths.resources = exe ? exe->parent_path() : std::filesystem::path();
  paths.runtime = user_runtime_dir();
  return paths;
}

}  // namespace platform::webview
