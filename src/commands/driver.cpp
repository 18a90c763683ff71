/*
 * Reports whether the audio driver is installed, opens its installer package and removes it again.
 * Three commands are registered here, and their work goes to the blocking pool, where it fetches
 * the DriverEnvironment from the application's managed state. Paths are examined with stat, while
 * receipts, opening and removal go through child tools whose exit decides between success and an
 * OvError. Removal builds one shell command, wraps it in AppleScript and afterwards checks the
 * result itself.
 */
#include "commands/driver.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <vector>

#include "commands/child.hpp"
#include "commands/groups.hpp"
#include "error/ov_error.hpp"
#include "platform/audio/plugin_devices.hpp"
#include "rt/task.hpp"

namespace commands {

namespace {

namespace fs = std::filesystem;

// The metadata can be read, links followed; any kind of entry counts.
bool present(const fs::path& p) {
  struct stat st {};
  // Any failure of stat reads as absent, a dangling link included; uninstall_driver uses
  // symlink_status for its final check because that one does see such a link.
  return ::stat(p.c_str(), &st) == 0;
}

// Whether the receipt tool knows the receipt: it started and exited with 0.
bool receipt_known(const DriverEnvironment& env) {
  return run_child(env.receipt_tool, {"--pkg-info", env.receipt_id}).success;
}

}  // namespace

DriverEnvironment DriverEnvironment::for_program(std::optional<fs::path> resource_dir) {
  DriverEnvironment env;
  env.bundle_path = platform::audio::hal_plugin_folder() / kDriverBundleName;
  env.resource_dir = std::move(resource_dir);
#ifdef OV_DEV_PROJECT_ROOT
  env.project_root = fs::path(OV_DEV_PROJECT_ROOT);
#endif
  const fs::path tools = platform::audio::program_tool_folder();
  env.open_tool = tools / "open";
  env.receipt_tool = tools / "pkgutil";
  env.script_runner = tools / "osascript";
  // The one tool given by a fixed absolute path; the others are taken from the program's tool
  // folder.
  env.remove_tool = "/bin/rm";
  env.restart_tool = tools / "killall";
  return env;
}

void to_json(Json& j, const BridgeAudioDriverStatus& s) {
  j = Json::object();
  j["platformSupported"] = true;
  j["micName"] = audio::devices::kBridgeDeviceName;
  j["micPresent"] = s.mic_present;
  // Constant like platformSupported above: neither value is measured.
  j["legacySpeakerPresent"] = false;
  j["driverBundlePresent"] = s.driver_bundle_present;
  j["installerAvailable"] = s.installer_available;
}

BridgeAudioDriverStatus bridge_driver_status_from_listing(const DriverEnvironment& env,
                                                          const audio::devices::DeviceListing* listing) {
  BridgeAudioDriverStatus s;
  // Without a listing mic_present stays false, which is how driver_status calls this.
  if (listing != nullptr) {
    for (const auto& d : listing->outputs)
      if (d.name == audio::devices::kBridgeDeviceName) s.mic_present = true;
  }
  s.driver_bundle_present = present(env.bundle_path);
  s.installer_available = find_driver_artifact(env).has_value();
  return s;
}

std::optional<fs::path> find_driver_artifact(const DriverEnvironment& env) {
  std::vector<fs::path> candidates;
  // The order of the pushes is the priority: the first path that exists wins, so a packaged
  // resource is preferred to a build in the checkout. With neither root set the list stays empty
  // and the result is nullopt.
  if (env.resource_dir) {
    candidates.push_back(*env.resource_dir / kDriverPackageName);
    candidates.push_back(*env.resource_dir / kDriverPackageFolder / kDriverPackageName);
  }
  if (env.project_root) {
    const fs::path packaging = *env.project_root / "packaging" / kDriverPackageFolder;
    candidates.push_back(packaging / "dist" / kDriverPackageName);
    candidates.push_back(packaging / "scripts" / kDriverPackageName);
  }
  for (auto& c : candidates)
    if (present(c)) return c;
  return std::nullopt;
}

void open_path(const DriverEnvironment& env, std::string_view target) {
  auto exit = run_child(env.open_tool, {std::string(target)});
  if (!exit.started) throw OvError::other(fmt::format("open {}: {}", target, exit.status));
  if (!exit.success) throw OvError::other(fmt::format("open {} exited with {}", target, exit.status));
}

void open_driver_installer(const DriverEnvironment& env) {
  auto package = find_driver_artifact(env);
  if (!package) {
    throw OvError::other(fmt::format(
        "{} was not found. Build it with packaging/orvenna-audio-driver/build-pkg.sh or use a packaged app build.",
        kDriverPackageName));
  }
  open_path(env, package->string());
}

// Inside single quotes the shell takes every character literally except the quote itself, so a
// quote closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An
// empty value gives '', which still counts as one argument.
std::string shell_quote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// Covers the two characters that are special inside an AppleScript string literal. The '\''
// written by shell_quote becomes '\\'' here, and AppleScript turns it back before the shell sees
// it.
std::string applescript_escape(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// The quoting has two layers, and their order matters: values are quoted for the shell first, then
// the whole command is escaped for AppleScript, which unwraps its layer first. The semicolons let
// the receipt be forgotten and the server restarted even if the removal failed. The restart comes
// last, so the server starts again after the bundle has been dealt with.
std::string uninstall_script(const DriverEnvironment& env) {
  // Every value goes through the shell quoting, tool paths included: the folder a tool lies in is
  // configuration, not a constant.
  std::string command = fmt::format("{} -rf {}; {} --forget {} >/dev/null 2>&1 || true; {} {} >/dev/null 2>&1 || true",
                                    shell_quote(env.remove_tool.string()), shell_quote(env.bundle_path.string()),
                                    shell_quote(env.receipt_tool.string()), shell_quote(env.receipt_id),
                                    shell_quote(env.restart_tool.string()), shell_quote(env.audio_server));
  return fmt::format("do shell script \"{}\" with administrator privileges", applescript_escape(command));
}

void uninstall_driver(const DriverEnvironment& env) {
  // Either remnant alone is reason to go on, so a half-finished removal can be repeated. The
  // receipt tool is asked only when the bundle is absent.
  if (!present(env.bundle_path) && !receipt_known(env)) return;
  auto exit = run_child(env.script_runner, {"-e", uninstall_script(env)});
  if (!exit.started) throw OvError::other(fmt::format("uninstall Orvenna audio driver: {}", exit.status));
  if (!exit.success) throw OvError::other(fmt::format("Orvenna audio driver uninstall exited with {}", exit.status));
  // The privileged command ends in "|| true", so its status says nothing about the removal: look.
  std::error_code ec;
  // Links are not followed, so a dangling link left at the bundle path counts as not removed. A
  // path that cannot be examined gives a type other than not_found and fails here too.
  if (fs::symlink_status(env.bundle_path, ec).type() != fs::file_type::not_found) {
    throw OvError::other(fmt::format("Orvenna audio driver uninstall did not remove {}", env.bundle_path.string()));
  }
  if (receipt_known(env)) {
    throw OvError::other(fmt::format("Orvenna audio driver uninstall did not remove {}", env.receipt_id));
  }
}

namespace {

// The reference points into the application's managed state, so the jobs below capture the
// AppHandle and look the environment up when they run.
const DriverEnvironment& environment(const platform::webview::AppHandle& app) { return app.state<DriverEnvironment>(); }

rt::Task<BridgeAudioDriverStatus> driver_status(platform::webview::AppHandle app) {
  // Named before the await: g++ 12 destroys a throwing co_await's temporaries twice.
  auto job = rt::spawn_blocking([app] { return bridge_driver_status_from_listing(environment(app), nullptr); });
  try {
    co_return co_await std::move(job);
  } catch (const std::exception& e) {
    // Cancellation must pass unchanged: run_async recognises it by its exception, and wrapped in
    // an OvError it would be answered as an ordinary failure.
    if (rt::is_cancellation(std::current_exception())) throw;
    throw OvError::other(fmt::format("join error: {}", e.what()));
  }
}

}  // namespace

void register_driver(Table& table) {
  table.async("bridge_audio_driver_status", Logged::Yes, no_args,
              [](Call call, NoArgs) { return driver_status(std::move(call.app)); });
  // Both wait for a child (the uninstaller also for the user at the credentials prompt), so they
  // run on the blocking pool instead of holding the thread that delivered the call.
  table.async("open_bridge_audio_driver_installer", Logged::Yes, no_args, [](Call call, NoArgs) -> rt::Task<void> {
    return rt::spawn_blocking([app = std::move(call.app)] { open_driver_installer(environment(app)); });
  });
  table.async("uninstall_bridge_audio_driver", Logged::Yes, no_args, [](Call call, NoArgs) -> rt::Task<void> {
    return rt::spawn_blocking([app = std::move(call.app)] { uninstall_driver(environment(app)); });
  });
}

}  // namespace commands
