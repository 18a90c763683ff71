// Events into a desktop page: 1,000 events of 1 KB emitted to one window at once, until the page
// has them all (drain time), and the longest pause of the main loop meanwhile (a 1 ms tick that
// comes late by that much). Run it through scripts/with-display.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/webview/gtk/gtk_backend.hpp"
#include "platform/webview/main_loop.hpp"

namespace {

namespace wv = platform::webview;
using Clock = std::chrono::steady_clock;

// Serves a two-file page from memory through the GTK backend, floods it with events from a second
// thread and times how long the page takes to count them. The rig owns the files, the app and a
// pointer to the backend; it has to open successfully before its page can be asked for a count.
// Each round installs a timer, starts the emitter, polls the page until the running total is
// reached, then joins the thread and removes the timer. The page's counter is not reset between
// rounds, so the target grows with it.
constexpr const char* kPage = "<!doctype html><html><body><script src=\"page.js\"></script></body></html>";
constexpr const char* kScript = "window.count = 0; window.__ovReceive = (m) => { window.count++; };";

struct Rig {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("ov-gtk-bench-" + std::to_string(::getpid()));
  wv::browser::EmbeddedFile page{"index.html", kPage};
  wv::browser::EmbeddedFile script{"page.js", kScript};
  // Not owned: the app takes the backend over in open(), so this pointer is good only while the
  // app lives.
  wv::gtk::GtkBackend* backend = nullptr;
  std::optional<wv::App> app;
  bool loaded = false;

  // Returns false when the backend cannot open; otherwise the result is that of a wait of up to 30
  // s for the page to finish loading.
  bool open() {
    wv::gtk::GtkOptions options;
    options.identifier = "org.example.ovgtkbench" + std::to_string(::getpid());
    // Hands out addresses of the rig's own members, so the rig must stay in place while the app
    // runs.
    options.find_file = [this](std::string_view path) -> const wv::browser::EmbeddedFile* {
      if (path == "index.html") return &page;
      if (path == "page.js") return &script;
      return nullptr;
    };
    auto owned = wv::gtk::GtkBackend::open(std::move(options));
    if (!owned) return false;
    backend = owned.get();
    wv::AppConfig config;
    config.identity = {"Bench", "0.1.0", "org.example.ovgtkbench", "", "bench"};
    wv::WindowConfig main;
    main.label = "main";
    main.size = {400, 300};
    config.windows = {main};
    // With only 'self' permitted, an inline script would be blocked, which is why the counter
    // lives in page.js.
    config.csp = {{"default-src", {"'self'"}}};
    wv::Builder builder;
    builder.paths({dir / "data", dir / "cache", dir / "logs", dir / "tmp", dir / "res", dir / "run"});
    // Latches: a later load event that is not Finished cannot clear the flag.
    builder.on_page_load([this](wv::Window&, wv::PageLoad load) { loaded = loaded || load == wv::PageLoad::Finished; });
    app.emplace(builder.build(std::move(config), {}, std::move(owned)));
    app->start([](wv::AppHandle&, const wv::RunEvent&) {});
    return backend->spin(
        app->handle().main_loop(), [this] { return loaded; }, std::chrono::seconds(30));
  }

  // The script's answer arrives through a callback while spin runs the main loop, so polling is
  // also what keeps the loop turning during a round. Gives -1 if no answer came within 10 s.
  long count() {
    std::optional<std::string> result;
    backend->run_script("main", "return window.count;", [&](std::string r) { result = std::move(r); });
    backend->spin(
        app->handle().main_loop(), [&] { return result.has_value(); }, std::chrono::seconds(10));
    return result ? std::stol(*result) : -1;
  }

  ~Rig() {
    // The app was given paths under dir, so it goes before the directory does.
    app.reset();
    std::filesystem::remove_all(dir);
  }
};

void BM_ThousandEventsOfOneKilobyte(benchmark::State& state) {
  Rig rig;
  if (!rig.open()) {
    state.SkipWithError("no display: run through scripts/with-display");
    return;
  }
  const wv::Json payload = std::string(1000, 'x');
  double worst_stall_ms = 0;
  std::vector<double> stalls;  // each round's longest
  double total_ms = 0;
  long expected = 0;
  for (auto _ : state) {
    // A 1 ms tick on the main loop: how late it comes is how long the loop was held.
    struct Ticks {
      Clock::time_point last = Clock::now();
      double worst_ms = 0;
    } ticks;
    // High priority puts the tick ahead of default-priority sources that are ready at the same
    // time, so queued work alone does not delay it.
    guint tick = g_timeout_add_full(
        G_PRIORITY_HIGH, 1,
        [](gpointer data) -> gboolean {
          auto* t = static_cast<Ticks*>(data);
          const auto now = Clock::now();
          // Keeps the whole gap between two ticks, so an undisturbed loop reads about 1 ms, not 0.
          t->worst_ms = std::max(t->worst_ms, std::chrono::duration<double, std::milli>(now - t->last).count());
          t->last = now;
          return G_SOURCE_CONTINUE;
        },
        &ticks, nullptr);
    const auto start = Clock::now();
    // The core emits from its own threads, never from the main loop.
    std::thread emitter([&] {
      for (int i = 0; i < 1000; ++i) (void)rig.app->handle().emit_json_to("main", "caption", payload);
    });
    expected += 1000;
    long seen = 0;
    // The target is cumulative: 1000 in the first round, 2000 in the second. A count of -1 also
    // ends the loop.
    while ((seen = rig.count()) >= 0 && seen < expected) {
    }
    emitter.join();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // The timer holds a pointer to this round's ticks, so it must be gone before they leave scope.
    g_source_remove(tick);
    state.SetIterationTime(ms / 1000.0);
    total_ms += ms;
    worst_stall_ms = std::max(worst_stall_ms, ticks.worst_ms);
    stalls.push_back(ticks.worst_ms);
  }
  state.counters["drain_ms"] = benchmark::Counter(total_ms / static_cast<double>(state.iterations()));
  state.counters["worst_stall_ms"] = worst_stall_ms;
  if (!stalls.empty()) {
    std::sort(stalls.begin(), stalls.end());
    // With 20 rounds this is index 10, the upper of the two middle values.
    state.counters["median_round_stall_ms"] = stalls[stalls.size() / 2];
  }
}

BENCHMARK(BM_ThousandEventsOfOneKilobyte)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
