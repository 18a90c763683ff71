/*
 * Drives a whole application, built by the fixture over a backend that records the events each
 * window receives. A test passes build() a function that configures the builder, then works
 * through the returned handle or plays the user through the backend, and compares what was
 * recorded. Together the tests fix the order of start-up, the rules for shared state, the delivery
 * of events and the way the main loop ends. Emitting reports a problem as an optional text, so an
 * empty result means success, whereas many other failures are thrown.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "support/app_fixture.hpp"
#include "platform/webview/main_loop.hpp"

namespace test_support {
namespace {

using wv::Json;

TEST_F(AppFixture, BuildsWindowsInOrderThenPluginsThenSetup) {
  std::vector<std::string> order;
  struct Recorder : wv::Plugin {
    std::vector<std::string>* order;
    std::string id;
    std::string name() const override { return id; }
    // Records the window count next to the plugin's name, so "first:2" proves that both windows
    // existed before the first plugin was initialised.
    void initialize(wv::AppHandle& app) override { order->push_back(id + ":" + std::to_string(app.windows().size())); }
    Json call(std::string_view, const Json&, const wv::Caller&) override { return nullptr; }
  };
  build([&](wv::Builder& b) {
    for (const char* id : {"first", "second"}) {
      auto p = std::make_unique<Recorder>();
      p->order = &order;
      p->id = id;
      b.plugin(std::move(p));
    }
    b.setup([&](wv::AppHandle& app) {
      order.push_back("setup");
      EXPECT_TRUE(app.main_loop().on_main_thread());
    });
  });
  EXPECT_EQ(order, (std::vector<std::string>{"first:2", "second:2", "setup"}));
  auto h = app->handle();
  ASSERT_EQ(h.windows().size(), 2u);
  EXPECT_EQ(h.windows()[0]->label(), "main");
  // The window exists from the start although it is hidden.
  EXPECT_FALSE(h.window("overlay")->is_visible());
  EXPECT_EQ(h.window("nope"), nullptr);
}

TEST_F(AppFixture, FailingPluginOrSetupFailsTheBuild) {
  struct Broken : wv::Plugin {
    std::string name() const override { return "broken"; }
    void initialize(wv::AppHandle&) override { throw wv::Error("no folder"); }
    Json call(std::string_view, const Json&, const wv::Caller&) override { return nullptr; }
  };
  bool setup_ran = false;
  try {
    build([&](wv::Builder& b) {
      b.plugin(std::make_unique<Broken>());
      b.setup([&](wv::AppHandle&) { setup_ran = true; });
    });
    FAIL() << "build succeeded";
  } catch (const wv::BuildError& e) {
    // The text is built in layers: the general prefix, then the plugin's name, then the message of
    // the error it threw.
    EXPECT_STREQ(e.what(), "failed to build the application: plugin broken: no folder");
  }
  // Plugins come before setup, so a failing plugin must keep setup from running at all.
  EXPECT_FALSE(setup_ran);
  EXPECT_THROW(build([](wv::Builder& b) { b.setup([](wv::AppHandle&) { throw wv::Error("x"); }); }), wv::BuildError);
}

TEST_F(AppFixture, ManagedStateFirstRegistrationWins) {
  struct Counter {
    int value;
  };
  // State is keyed by type. The second Counter is dropped without an error, so the value stays 1.
  auto h = build([](wv::Builder& b) { b.manage(Counter{1}).manage(Counter{2}); });
  EXPECT_EQ(h.state<Counter>().value, 1);
  // The result tells whether the value was taken: false here because a Counter is already there,
  // true below for the first string.
  EXPECT_FALSE(h.manage(Counter{3}));
  EXPECT_EQ(h.state<Counter>().value, 1);
  // For a type that was not registered, try_state answers null while state throws.
  EXPECT_EQ(h.try_state<std::string>(), nullptr);
  EXPECT_THROW(h.state<std::string>(), wv::Error);
  EXPECT_TRUE(h.manage(std::string("x")));
  EXPECT_EQ(h.state<std::string>(), "x");
}

TEST_F(AppFixture, EmitReachesEveryWindowAndEmitToOne) {
  auto h = build();
  std::vector<Json> heard;
  // A listener inside the application, next to the windows. It hears a broadcast once, not once
  // for each window.
  h.listen("ping", [&](const Json& p) { heard.push_back(p); });
  EXPECT_FALSE(h.emit("ping", Json{{"n", 1}}));
  EXPECT_FALSE(h.emit_to("overlay", "only", 2));
  auto missing = h.emit_to("nowhere", "x", 1);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "window not found: nowhere");
  // Invalid UTF-8 is replaced, not a reason to drop the event.
  EXPECT_FALSE(h.emit("bad", std::string("ok\xff\xfe")));

  EXPECT_EQ(backend->events("main"), (std::vector<Json>{Json{{"event", "ping"}, {"payload", {{"n", 1}}}},
                                                        Json{{"event", "bad"}, {"payload", "ok\uFFFD\uFFFD"}}}));
  // The overlay got "ping", "only" and "bad". The main window got two, because "only" was
  // addressed to the overlay.
  ASSERT_EQ(backend->events("overlay").size(), 3u);
  EXPECT_EQ(backend->events("overlay")[1]["event"], "only");
  EXPECT_EQ(heard, (std::vector<Json>{Json{{"n", 1}}}));
}

// The status pattern: each emitter takes a lock, bumps a revision and emits it while holding the
// lock. Every window must then see revisions strictly in order, whatever thread emitted them.
TEST_F(AppFixture, EventsKeepPerWindowOrderAcrossThreads) {
  auto h = build();
  constexpr int kThreads = 6;
  constexpr int kEach = 300;
  std::mutex state;
  int revision = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Held until the emit has returned. Released any earlier, another thread could emit a
        // higher revision first and the order would no longer be defined.
        std::lock_guard lock(state);
        ++revision;
        if (i % 2 == 0) {
          h.emit("status", Json{{"revision", revision}, {"thread", t}});
        } else {
          // Targeted events interleave with broadcasts in the same order.
          h.emit_to("main", "status", Json{{"revision", revision}, {"thread", t}});
          h.emit_to("overlay", "status", Json{{"revision", revision}, {"thread", t}});
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const char* label : {"main", "overlay"}) {
    auto events = backend->events(label);
    // Both branches give each window exactly one event per round, so each must hold 6 * 300 =
    // 1800.
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kThreads * kEach)) << label;
    for (std::size_t i = 0; i < events.size(); ++i) {
      // Revisions start at 1, so index 0 holds 1 and index 1799 holds 1800. A lost, doubled or
      // swapped event breaks the match.
      ASSERT_EQ(events[i]["payload"]["revision"], static_cast<int>(i) + 1) << label;
    }
  }
}

TEST_F(AppFixture, CloseWithoutHandlerDestroysTheWindow) {
  auto h = build();
  // Taken before the close, because afterwards the handle no longer finds the window. The object
  // held here still reports its state, but acting on it throws.
  auto main = h.window("main");
  backend->user_close("main");
  backend->pump();
  EXPECT_EQ(h.window("main"), nullptr);
  EXPECT_TRUE(main->state().destroyed);
  EXPECT_THROW(main->show(), wv::Error);
  EXPECT_TRUE(h.emit_to("main", "x", 1).has_value());
}

TEST_F(AppFixture, LoopRunsMainThreadTasksInOrderAndEndsWithTheExitCode) {
  std::vector<std::string> seen;
  auto h = build();
  // Starts before run(), so the first task may be queued before the loop is ready. The expected
  // order, with "ready" first, holds either way.
  std::thread other([h, &seen] {
    h.run_on_main_thread([&] { seen.push_back("task"); });
    // The code 3 is passed to both exit events and becomes the result of run().
    h.exit(3);
    // Posted after the exit request: never runs.
    h.run_on_main_thread([&] { seen.push_back("late"); });
  });
  // This callback and the posted tasks run on the main thread, so they append to the same list
  // without a lock.
  int code = app->run([&](wv::AppHandle&, const wv::RunEvent& e) {
    switch (e.kind) {
      case wv::RunEvent::Kind::Ready:
        seen.push_back("ready");
        break;
      case wv::RunEvent::Kind::ExitRequested:
        seen.push_back("exit-requested " + std::to_string(e.code));
        break;
      case wv::RunEvent::Kind::Exit:
        seen.push_back("exit " + std::to_string(e.code));
        break;
      case wv::RunEvent::Kind::Reopen:
        seen.push_back("reopen");
        break;
    }
  });
  // run() can return while the thread is still posting its last task. Joining first ends its use
  // of the captured locals before they go away.
  other.join();
  EXPECT_EQ(code, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"ready", "task", "exit-requested 3", "exit 3"}));
}

TEST_F(AppFixture, WindowSizeRespectsMinimumAndFocusMovesBetweenWindows) {
  auto h = build();
  auto main = h.window("main");
  auto overlay = h.window("overlay");
  // Each side is limited separately: a width of 50 is raised to 100, while the height of 400
  // stays.
  main->set_size({50, 400});
  EXPECT_EQ(main->state().settings.size, (wv::Size{100, 400}));
  main->set_focus();
  // Focus belongs to one window at a time, so giving it to the overlay must take it from main.
  overlay->set_focus();
  EXPECT_FALSE(main->state().focused);
  EXPECT_TRUE(overlay->state().focused);
}

}  // namespace
}  // namespace test_support
