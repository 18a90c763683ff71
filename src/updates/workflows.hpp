#pragma once
// The update workflows: the check, the download (user or background), the installation with its
// relaunch, and the background loop. Each takes the busy gate without waiting and answers with the
// current status when another workflow has it. The installation runs only while no audio work runs
// or is about to: it only tries the lifecycle lock and checks the bridge under the state's lock.
//
// What they use is managed state of the application: updates::UpdateState, updates::Environment,
// state::AppState and relaunch::Relaunch (whose bundle is the install tree).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "net/http_client.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/plugins/updater.hpp"
#include "rt/task.hpp"
#include "updates/state.hpp"
#include "updates/tar.hpp"

namespace updates {

struct Timing {
  std::chrono::steady_clock::duration first_check = std::chrono::seconds(15);
  std::chrono::steady_clock::duration period = std::chrono::seconds(14400);
  std::chrono::milliseconds feed_timeout = std::chrono::seconds(20);
  std::chrono::milliseconds download_timeout = std::chrono::seconds(300);
  std::chrono::nanoseconds progress_interval = std::chrono::milliseconds(150);
  // The clock of the progress publications; a clock that went backwards counts as "not yet".
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

struct Environment {
  std::optional<platform::webview::plugins::UpdaterConfig> config;  // none: checks are skipped
  Timing timing{};
  std::shared_ptr<net::HttpClient> http = std::make_shared<net::HttpClient>();
  std::filesystem::path download_folder;  // private files of downloaded packages
  tar::Limits limits{};
  std::uint64_t max_package = 256ull * 1024 * 1024;
};

// The set-up step's part: manages the state (phase "idle", `current_version`) and the environment.
void manage(const platform::webview::AppHandle& app, std::string current_version, Environment environment);

rt::Task<UpdateStatus> check(platform::webview::AppHandle app);
// Runs while the caller holds the busy gate.
rt::Task<UpdateStatus> download_locked(platform::webview::AppHandle app, bool user);
rt::Task<void> prefetch_available(platform::webview::AppHandle app);
rt::Task<UpdateStatus> install(platform::webview::AppHandle app);

// The commands' bodies.
rt::Task<UpdateStatus> update_check(platform::webview::AppHandle app);
rt::Task<UpdateStatus> update_download(platform::webview::AppHandle app);

// Spawns the background loop once on the runtime: a check after `first_check`, a download of
// what it found, then again `period` after each pass ends.
void start_background_checks(platform::webview::AppHandle app);

}  // namespace updates
