#pragma once
// Start-up, taken apart so that tests can build the application on the headless backend: the command
// line, the three handlers, and the assembly of the application in start-up's order.

#include <memory>
#include <optional>
#include <string>

#include "commands/dispatcher.hpp"
#include "platform/webview/app.hpp"
#include "relaunch/relaunch.hpp"

namespace lib {

struct Options {
  bool headless = false;
  bool browser = false;
  std::optional<int> port;
  std::optional<std::string> scenario;
  bool help = false;  // print usage() and end
};

// Reads the command line; throws OvError for an argument it does not know.
Options parse_options(int argc, char** argv);
// The command line's options, for --help.
std::string_view usage();

// Every page load: one Info line "webview {label} load Started|Finished".
void on_page_load(platform::webview::Window& window, platform::webview::PageLoad load);
// A close of "main" or "overlay" only hides the window.
void on_window_event(platform::webview::Window& window, platform::webview::WindowEvent& event);
// Reopen (the program launched again) brings "main" back: shown, un-minimised, focused.
void on_run_event(platform::webview::AppHandle& app, const platform::webview::RunEvent& event);

struct BuildOptions {
  // The application's folders; from the environment when absent.
  std::optional<platform::webview::Paths> paths;
  // Whether the logging plugin starts the log file (tests leave the process's logger alone).
  bool start_logging = true;
  // The command table; the application's own when absent.
  std::shared_ptr<const commands::Table> commands;
  // The set-up step, run on the main thread once the windows exist.
  platform::webview::SetupHook setup;
};

// Assembles and builds the application: managed relaunch record, page-load handler, plugins in
// order (store, global shortcut, updater, logging), set-up step, command dispatcher, window-event
// handler, then the windows of the configuration. Throws platform::webview::BuildError.
platform::webview::App build_app(const relaunch::Relaunch& relaunch,
                                 std::unique_ptr<platform::webview::Backend> backend, BuildOptions options = {});

// The backend the command line asks for: headless with --headless, the browser backend with
// --browser, otherwise the desktop backend when a display opens, else the browser backend with an
// Info line saying why. Throws OvError when it cannot start.
std::unique_ptr<platform::webview::Backend> make_backend(const Options& options);

}  // namespace lib
