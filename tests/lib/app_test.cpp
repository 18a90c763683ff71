/*
 * Checks the application as the library assembles it: its fixed configuration, its behaviour on
 * the headless backend, and its command line. The configuration and command line tests call plain
 * functions and need no running app. The others use a fixture whose start() builds the app over a
 * temporary folder and returns a handle. They then act as the user or a page through the backend
 * pointer, and read the outcome through the handle, the backend's recorded events or the captured
 * log. Where window events or page loads are involved, pump() has to run before the results are
 * checked.
 */
#include "lib/app.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "diagnostics/capture_log.hpp"
#include "lib/config.hpp"
#include "platform/webview/headless/headless.hpp"
#include "platform/webview/plugins/updater.hpp"
#include "support/app_fixture.hpp"

namespace {

namespace wv = platform::webview;
using wv::Json;

// Holds one app for each test. The backend pointer does not own anything: start() sets it, and it
// must not be used before that or after the app is gone.
struct LibApp : ::testing::Test {
  std::filesystem::path dir = test_support::make_temp_dir();
  wv::headless::HeadlessBackend* backend = nullptr;
  std::optional<wv::App> app;
  relaunch::Relaunch relaunch{std::nullopt};

  // The app has to end before its folders are deleted. Members are destroyed in reverse order, so
  // without this reset relaunch would also go before the app that was built with it.
  ~LibApp() override {
    app.reset();
    std::filesystem::remove_all(dir);
  }

  wv::AppHandle start() {
    auto owned = std::make_unique<wv::headless::HeadlessBackend>();
    // The raw pointer is taken here because ownership moves into build_app below.
    backend = owned.get();
    auto table = std::make_shared<commands::Table>();
    // The one application command answers with the label of the calling window, so a test can see
    // both that the call got through and which window it was attributed to.
    table->sync("whoami", commands::Logged::No, commands::no_args,
                [](const commands::Call& c, commands::NoArgs) { return c.window; });
    lib::BuildOptions options;
    // Every base folder gets its own subfolder of the temporary directory, which lets the asset
    // test tell one root from another and keeps the user's real folders untouched.
    options.paths = wv::Paths{dir / "data", dir / "cache", dir / "logs", dir / "tmp", dir / "res", dir / "run"};
    options.start_logging = false;
    options.commands = table;
    app.emplace(lib::build_app(relaunch, std::move(owned), std::move(options)));
    app->start(lib::on_run_event);
    return app->handle();
  }
};

TEST(Configuration, WindowsAsCreated) {
  auto c = lib::app_config();
  ASSERT_EQ(c.windows.size(), 2u);
  const auto& main = c.windows[0];
  const auto& overlay = c.windows[1];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(overlay.label, "overlay");
  // These settings must be the same for both windows; the blocks after the loop pin what differs.
  // A shared setting changed for one window alone fails here.
  for (const auto* w : {&main, &overlay}) {
    EXPECT_EQ(w->title, "Orvenna");
    EXPECT_EQ(w->url, "index.html");
    EXPECT_TRUE(w->create);
    EXPECT_EQ(w->theme, wv::Theme::Light);
    EXPECT_FALSE(w->max_size);
    EXPECT_FALSE(w->position);
    EXPECT_FALSE(w->center);
    EXPECT_FALSE(w->transparent);
    EXPECT_TRUE(w->resizable && w->maximizable && w->minimizable && w->closable);
    EXPECT_FALSE(w->fullscreen || w->maximized || w->always_on_bottom || w->visible_on_all_workspaces);
    EXPECT_FALSE(w->content_protected);
    EXPECT_TRUE(w->focus && w->focusable && w->drag_drop_enabled);
  }
  EXPECT_TRUE(main.visible);
  EXPECT_EQ(main.size, (wv::Size{1080, 720}));
  EXPECT_EQ(main.min_size, (wv::Size{720, 520}));
  EXPECT_TRUE(main.decorations && main.shadow);
  EXPECT_FALSE(main.always_on_top || main.skip_taskbar || main.accept_first_mouse);
  EXPECT_EQ(main.background_color, (wv::Rgba{247, 248, 250, 255}));

  // The overlay starts hidden and without a frame, and stays above other windows and off the
  // taskbar. Its minimum height of 52 is far below the 520 of the main window.
  EXPECT_FALSE(overlay.visible);
  EXPECT_EQ(overlay.size, (wv::Size{600, 190}));
  EXPECT_EQ(overlay.min_size, (wv::Size{360, 52}));
  EXPECT_FALSE(overlay.decorations || overlay.shadow);
  EXPECT_TRUE(overlay.always_on_top && overlay.skip_taskbar && overlay.accept_first_mouse);
  EXPECT_EQ(overlay.background_color, (wv::Rgba{255, 255, 255, 255}));
}

TEST(Configuration, IdentityPolicyScopesAndUpdater) {
  auto c = lib::app_config();
  EXPECT_EQ(c.identity.product_name, "Orvenna");
  EXPECT_EQ(c.identity.version, "1.0.17");
  EXPECT_EQ(c.identity.package_name, "orvenna");
  EXPECT_EQ(c.csp_text(),
            "default-src 'self'; connect-src 'self' https://api.orvenna.app ipc: http://ipc.localhost; "
            "img-src 'self' data:; style-src 'self' 'unsafe-inline'; media-src 'self' asset: http://asset.localhost");
  // The patterns are compared in order and before their variables are expanded. The asset test
  // below shows what they resolve to: $RUNTIME to the run folder and $APPCACHE to the cache
  // folder.
  EXPECT_EQ(c.asset_scope, (std::vector<std::string>{"$RUNTIME/orvenna/**", "$APPCACHE/voice-preview/**",
                                                     "$APPCACHE/engine-test/**"}));
  auto updater = wv::plugins::UpdaterPlugin::read(c.plugins);
  ASSERT_TRUE(updater);
  ASSERT_EQ(updater->endpoints.size(), 1u);
  // Only the part from the first "/mac" on is pinned, not the host. If "/mac" is absent, find
  // gives npos and substr throws, which fails the test too.
  EXPECT_EQ(updater->endpoints[0].substr(updater->endpoints[0].find("/mac")), "/mac/updates/latest.json");
  EXPECT_EQ(updater->pubkey.size(), 152u);
  EXPECT_EQ(c.plugins.size(), 1u);  // only the updater has settings
}

TEST_F(LibApp, StartsWithBothWindowsAndServesAssetsFromTheScopesOnly) {
  auto h = start();
  auto overlay = h.window("overlay")->state();
  EXPECT_FALSE(overlay.settings.visible);
  EXPECT_TRUE(h.window("main")->is_visible());
  EXPECT_EQ(h.state<relaunch::Relaunch>().requested(), false);
  // Creates the file for real, parent folders included, so that a refusal below comes from the
  // scope and not from a missing file.
  auto touch = [](const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p;
  };
  EXPECT_TRUE(h.assets().resolve(touch(dir / "run/orvenna/audio/1-source.wav")));
  // The same orvenna/1-source.wav is admitted under run but refused under tmp: the root decides,
  // not the name.
  EXPECT_FALSE(h.assets().resolve(touch(dir / "tmp/orvenna/1-source.wav")));
  EXPECT_TRUE(h.assets().resolve(touch(dir / "cache/engine-test/rec.wav")));
  EXPECT_TRUE(h.assets().resolve(touch(dir / "cache/voice-preview/v.wav")));
  EXPECT_FALSE(h.assets().resolve(touch(dir / "tmp/elsewhere.wav")));
  EXPECT_FALSE(h.assets().resolve(touch(dir / "cache/other/x.wav")));
}

// Framework operations, named "plugin:...", need a grant for the calling window, while application
// commands such as whoami do not.
TEST_F(LibApp, GrantsGateFrameworkOperationsButNotCommands) {
  auto h = start();
  struct Case {
    const char* label;
    const char* cmd;
    Json args;
    bool allowed;
  };
  // All cases run against one app in this order, so what an allowed call changes is still there
  // for the checks after the loop.
  const std::vector<Case> cases = {
      {"overlay", "plugin:store.set", {{"path", "settings.json"}, {"key", "k"}, {"value", 1}}, true},
      {"overlay", "plugin:store.get", {{"path", "settings.json"}, {"key", "k"}}, true},
      {"overlay", "plugin:window.set_size", {{"width", 400}, {"height", 100}}, true},
      {"overlay", "plugin:window.set_position", {{"x", 5}, {"y", 6}}, true},
      {"overlay", "plugin:window.start_dragging", Json::object(), true},
      {"overlay", "plugin:window.set_focus", Json::object(), true},
      {"overlay", "plugin:global_shortcut.register", {{"shortcut", "Ctrl+J"}}, true},
      {"main", "plugin:log.log", {{"level", "info"}, {"message", "m"}}, true},
      {"main", "plugin:updater.check", Json::object(), false},
      {"overlay", "plugin:updater.check", Json::object(), false},
      {"overlay", "plugin:updater.install", Json::object(), false},
      {"overlay", "plugin:window.close", Json::object(), false},
      {"overlay", "plugin:window.set_always_on_top", {{"value", false}}, false},
      {"overlay", "plugin:window.set_decorations", {{"value", true}}, false},
      {"main", "plugin:window.minimize", Json::object(), false},
      {"main", "plugin:global_shortcut.unregister_all", Json::object(), false},
      {"main", "plugin:app.app_hide", Json::object(), false},
  };
  for (const auto& c : cases) {
    auto r = backend->invoke(c.label, c.cmd, c.args);
    if (c.allowed) {
      EXPECT_TRUE(r.ok) << c.label << " " << c.cmd << ": " << r.error;
    } else {
      // Comparing the whole text proves that the grant check refused the call, and not a bad
      // argument or an unknown operation.
      EXPECT_EQ(r.error, fmt::format("{} not allowed: no grant for window {}", c.cmd, c.label));
    }
  }
  // The granted set_size took effect, giving 400 by 100, while the refused set_always_on_top with
  // false left the overlay on top.
  EXPECT_EQ(h.window("overlay")->state().settings.size, (wv::Size{400, 100}));
  EXPECT_TRUE(h.window("overlay")->state().settings.always_on_top);
  // A remote page is granted nothing.
  EXPECT_FALSE(backend
                   ->invoke("main", "plugin:store.get", {{"path", "settings.json"}, {"key", "k"}},
                            std::chrono::seconds(5), "https://elsewhere.example")
                   .ok);
  // Application commands answer from either window.
  EXPECT_EQ(backend->invoke("overlay", "whoami").value, "overlay");
  EXPECT_EQ(backend->invoke("main", "whoami").value, "main");
  // The resolved grant set: every operation goes to both windows.
  EXPECT_EQ(lib::app_grants().operations().size(), 119u);
}

TEST_F(LibApp, CloseHidesAndReopenBringsMainBack) {
  auto h = start();
  auto main = h.window("main");
  auto overlay = h.window("overlay");
  overlay->show();
  // A close by the user must only hide the window. Were it destroyed, the window count and the
  // event delivery below would fail.
  backend->user_close("main");
  backend->user_close("overlay");
  backend->pump();
  // Both still exist, hidden, their pages loaded.
  EXPECT_EQ(h.windows().size(), 2u);
  EXPECT_FALSE(main->is_visible());
  EXPECT_FALSE(overlay->is_visible());
  EXPECT_FALSE(h.emit("still-there", 1));
  // The hidden overlay's page still receives events, here exactly the one just emitted.
  EXPECT_EQ(backend->events("overlay").size(), 1u);

  // The main window is now both hidden and minimised, so the second launch has to undo both and
  // give it the focus.
  main->minimize();
  backend->launch_again();
  backend->pump();
  auto s = main->state();
  EXPECT_TRUE(s.settings.visible);
  EXPECT_FALSE(s.minimized);
  EXPECT_TRUE(s.focused);
  EXPECT_FALSE(overlay->is_visible());  // Reopen never brings the overlay back

  // Visible already: only the focus moves (a minimised window is left as it is).
  overlay->show();
  // The main window still has the focus from the first reopening. Moving it to the overlay first
  // makes the focus change visible to the checks below.
  overlay->set_focus();
  main->minimize();
  backend->launch_again();
  backend->pump();
  s = main->state();
  EXPECT_TRUE(s.focused);
  EXPECT_TRUE(s.minimized);
  EXPECT_FALSE(overlay->state().focused);
}

TEST_F(LibApp, EveryPageLoadLogsTwoLines) {
  // The capture must exist before start(), or the lines of the first page loads would be missed.
  diagnostics::testing::CaptureLog log;
  start();
  backend->pump();
  // Only the overlay loads again, so three loads in all give six lines, with no further pair for
  // main.
  backend->reload("overlay");
  backend->pump();
  EXPECT_EQ(log.messages("app"),
            (std::vector<std::string>{"webview main load Started", "webview main load Finished",
                                      "webview overlay load Started", "webview overlay load Finished",
                                      "webview overlay load Started", "webview overlay load Finished"}));
  for (const auto& line : log.lines()) EXPECT_EQ(line.level, diagnostics::Level::Info);
}

TEST(CommandLine, Options) {
  // Puts a program name in front, since the real argument list begins with one and the options
  // follow it.
  auto parse = [](std::vector<const char*> args) {
    args.insert(args.begin(), "orvenna");
    return lib::parse_options(static_cast<int>(args.size()), const_cast<char**>(args.data()));
  };
  EXPECT_TRUE(parse({"--headless"}).headless);
  auto b = parse({"--browser", "--port", "8800", "--scenario", "w.json"});
  EXPECT_TRUE(b.browser);
  EXPECT_EQ(b.port, 8800);
  EXPECT_EQ(b.scenario, "w.json");
  EXPECT_FALSE(b.help);
  EXPECT_TRUE(parse({"--help"}).help);
  EXPECT_THROW(parse({"--port"}), OvError);
  // The largest TCP port is 65535, so 99999 must be refused rather than cut down to 16 bits, which
  // would give 34463.
  EXPECT_THROW(parse({"--port", "99999"}), OvError);
  EXPECT_THROW(parse({"--bogus"}), OvError);
  // Each flag is valid alone, but together they ask for two different ways to run and are refused.
  EXPECT_THROW(parse({"--headless", "--browser"}), OvError);
}

}  // namespace
