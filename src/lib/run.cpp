#include "lib/run.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include "audio/scenario/scenario.hpp"
#include "diagnostics/log.hpp"
#include "lib/app.hpp"
#include "lib/setup.hpp"
#include "platform/webview/error.hpp"
#include "relaunch/relaunch.hpp"
#include "rt/runtime.hpp"
#include "tls/tls.hpp"

namespace lib {

namespace {

// SIGTERM and SIGINT ask the loop to exit with 0. They are blocked in every thread (the mask is
// set before any thread starts) and taken by one waiting thread, so no handler runs in an
// arbitrary thread's context.
sigset_t block_exit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

void exit_on_signals(sigset_t set, platform::webview::AppHandle app) {
  std::thread([set, app] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) app.exit(0);
    }
  }).detach();
}

}  // namespace

int run(int argc, char** argv) {
  const sigset_t exit_signals = block_exit_signals();
  // Log lines on standard output are read live (terminals, supervisors, tests): one line at a time.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options options;
  try {
    options = parse_options(argc, argv);
  } catch (const OvError& e) {
    std::fprintf(stderr, "orvenna: %s\n", e.display().c_str());
    return 2;
  }
  if (options.help) {
    std::fwrite(usage().data(), 1, usage().size(), stdout);
    return 0;
  }
  tls::initialize();
  relaunch::Relaunch relaunch = relaunch::Relaunch::create();
  diagnostics::info("app", "Orvenna {} starting pid={}", OV_VERSION, ::getpid());
  try {
    audio::scenario::load_for_program(options.scenario.value_or(""));
  } catch (const OvError& e) {
    diagnostics::error("app", "could not load the audio scenario: {}", e.display());
    diagnostics::flush();
    return 2;
  }
  // What the machine refuses (a port in use, no usable home folder, a store that cannot be read)
  // is the user's to fix: one line and the bad-flag status. Only a broken invariant aborts.
  auto refused = [](const std::string& text) {
    diagnostics::flush();
    std::fprintf(stderr, "orvenna: %s\n", text.c_str());
    return 2;
  };
  std::optional<platform::webview::App> app;
  try {
    auto backend = make_backend(options);
    if (backend->handed_over()) {
      // The running instance shows its main window; this launch has nothing more to do.
      diagnostics::info("app", "Orvenna is already running: its main window was brought back");
      diagnostics::flush();
      return 0;
    }
    app.emplace(
        build_app(relaunch, std::move(backend), {.paths = {}, .start_logging = true, .commands = {}, .setup = &setup}));
  } catch (const OvError& e) {
    return refused(e.display());
  } catch (const platform::webview::BuildError& e) {
    return refused(e.what());
  } catch (const platform::webview::Error& e) {
    return refused(e.what());
  } catch (const std::exception& e) {
    rt::fatal(e.what());
  }
  exit_on_signals(exit_signals, app->handle());
  int code = app->run(on_run_event);
  relaunch.finish(code);
}

}  // namespace lib
