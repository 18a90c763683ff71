/*
 * Carries start-up from argument words to a built application. parse_options fills an Options,
 * make_backend picks a backend from it, and build_app takes ownership of that backend and joins it
 * to the plugins, the command dispatcher and the page-load and window-event handlers; on_run_event
 * is not registered there. Framework log lines from both the builder and the desktop backend pass
 * through framework_log into the diagnostics logger.
 */
#include "lib/app.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstring>

#include "audio/scenario/scenario.hpp"
#include "diagnostics/log.hpp"
#include "error/ov_error.hpp"
#include "lib/config.hpp"
#include "platform/webview/browser/browser_backend.hpp"
#include "platform/webview/gtk/gtk_backend.hpp"
#include "platform/webview/headless/headless.hpp"
#include "platform/webview/plugins/global_shortcut.hpp"
#include "platform/webview/plugins/log.hpp"
#include "platform/webview/plugins/store.hpp"
#include "platform/webview/plugins/updater.hpp"

namespace lib {

namespace wv = platform::webview;

// Options and their values are separate words, so --port=80 is an unknown argument. A repeated
// option keeps its last value, and --help does not stop the parsing: an unknown word after it
// still throws.
Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Takes the next word and advances i past it, so the loop does not read the value as an
    // option. The word is taken as it stands, even when it starts with dashes.
    auto value = [&](std::string_view name) -> std::string {
      if (i + 1 >= argc) throw OvError::other(fmt::format("{} needs a value", name));
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--headless") {
      o.headless = true;
    } else if (a == "--browser") {
      o.browser = true;
    } else if (a == "--port") {
      std::string text = value(a);
      int port = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
      // The whole text must be one number in range: "80a" stops before the end, an empty text sets
      // ec, and 70000 fits an int but exceeds 65535. 0 passes and asks for a free port.
      if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
        throw OvError::other(fmt::format("--port: not a port number: {}", text));
      }
      o.port = port;
    } else if (a == "--scenario") {
      o.scenario = value(a);
    } else {
      throw OvError::other(fmt::format("unknown argument {}", error::debug_quoted(a)));
    }
  }
  if (o.headless && o.browser) throw OvError::other("--headless and --browser exclude each other");
  return o;
}

std::string_view usage() {
  return "usage: orvenna [--browser [--port N] | --headless] [--scenario FILE]\n"
         "\n"
         "  (none)           open the windows on the desktop; where no display can be opened, serve\n"
         "                   them to a browser as --browser does\n"
         "  --browser        serve the windows' pages to a browser on 127.0.0.1 and print one address\n"
         "                   per window\n"
         "  --port N         the port for --browser (a free one when absent or 0)\n"
         "  --headless       run without pages\n"
         "  --scenario FILE  the simulated audio world to run (the shipped one otherwise)\n"
         "  --help           print this text\n";
}

void on_page_load(wv::Window& window, wv::PageLoad load) {
  if (!diagnostics::enabled(diagnostics::Level::Info)) return;
  diagnostics::info("app", "webview {} load {}", window.label(),
                    load == wv::PageLoad::Started ? "Started" : "Finished");
}

void on_window_event(wv::Window& window, wv::WindowEvent& event) {
  if (event.kind != wv::WindowEvent::Kind::CloseRequested) return;
  if (window.label() != "main" && window.label() != "overlay") return;
  // Comes before hide() so that a failing hide still leaves the window open.
  event.prevent_close();
  try {
    window.hide();
  } catch (const std::exception&) {
    // The window stays open; it is hidden again on the next close.
  }
}

void on_run_event(wv::AppHandle& app, const wv::RunEvent& event) {
  if (event.kind != wv::RunEvent::Kind::Reopen) return;
  auto main = app.window("main");
  if (!main) return;
  // Each step's failure is ignored and the next one still runs.
  auto attempt = [](auto&& op) {
    try {
      op();
    } catch (const std::exception&) {
    }
  };
  // Stays false when is_visible() throws, so a window in an unknown state is still shown.
  bool visible = false;
  attempt([&] { visible = main->is_visible(); });
  if (!visible) {
    attempt([&] { main->show(); });
    attempt([&] { main->unminimize(); });
  }
  attempt([&] { main->set_focus(); });
}

// The framework's lines go through the application's logger, so they are redacted and rotated
// with every other line.
static wv::LogSink framework_log() {
  auto write = [](wv::LogLevel level, std::string_view target, std::string_view message) {
    auto to_level = [](wv::LogLevel l) {
      switch (l) {
        case wv::LogLevel::Error:
          return diagnostics::Level::Error;
        case wv::LogLevel::Warn:
          return diagnostics::Level::Warn;
        case wv::LogLevel::Info:
          return diagnostics::Level::Info;
        case wv::LogLevel::Debug:
          return diagnostics::Level::Debug;
        case wv::LogLevel::Trace:
          break;
      }
      return diagnostics::Level::Trace;
    };
    // The message is an argument, not the format, so braces in it are printed as they are.
    diagnostics::log(to_level(level), target, "{}", message);
  };
  return wv::LogSink(write, [] { diagnostics::flush(); });
}

wv::App build_app(const relaunch::Relaunch& relaunch, std::unique_ptr<wv::Backend> backend, BuildOptions options) {
  wv::Builder builder;
  builder.log_sink(framework_log());
  if (options.paths) builder.paths(*options.paths);
  builder.manage(relaunch);
  builder.on_page_load(on_page_load);
  builder.plugin(std::make_unique<wv::plugins::StorePlugin>());
  builder.plugin(std::make_unique<wv::plugins::GlobalShortcutPlugin>());
  builder.plugin(std::make_unique<wv::plugins::UpdaterPlugin>());
  // Stays empty when logging is not to be started; LogPlugin is added either way. Otherwise the
  // function reads the log folder and product name from the AppHandle it is called with, so it
  // captures nothing of options.
  std::function<void(wv::AppHandle&)> start_log;
  if (options.start_logging) {
    start_log = [](wv::AppHandle& app) {
      diagnostics::LogConfig config;
      config.folder = app.paths().log;
      config.product_name = app.package_info().product_name;
      diagnostics::init_logging(std::move(config));
    };
  }
  builder.plugin(std::make_unique<wv::plugins::LogPlugin>(std::move(start_log)));
  if (options.setup) builder.setup(std::move(options.setup));
  builder.invoke_handler(commands::invoke_handler(std::move(options.commands)));
  builder.on_window_event(on_window_event);
  return builder.build(app_config(), app_grants(), std::move(backend));
}

std::unique_ptr<wv::Backend> make_backend(const Options& options) {
  if (options.headless) return std::make_unique<wv::headless::HeadlessBackend>();
  // Shared by --browser and the fallback at the end, so --port counts in both cases.
  const auto browser = [&] {
    // parse_options limits the port to 0..65535, so the cast loses nothing; Options filled in
    // elsewhere must keep that range, since 65616 would become 80.
    return wv::browser::make_browser_backend(static_cast<std::uint16_t>(options.port.value_or(0)),
                                             [](std::string body) { return audio::scenario::change_world(body); });
  };
  if (options.browser) return browser();
  wv::gtk::GtkOptions gtk;
  gtk.identifier = app_config().identity.identifier;
  gtk.log = framework_log();
  // An empty result falls through to the browser; an exception from open() is not caught here and
  // reaches the caller.
  if (auto desktop = wv::gtk::GtkBackend::open(std::move(gtk))) return desktop;
  diagnostics::info("app", "no display could be opened: serving the windows to a browser instead");
  return browser();
}

}  // namespace lib
