/*
 * Drives the caption overlay's pointer reports, its shareable switch and its drag command against
 * a headless window backend, after checking the corner radius parser and the payload text as plain
 * functions. The window tests build an app through the fixture, act on a window handle and then
 * compare window state or the events the backend recorded. Commands block, so they run on a second
 * thread while the test thread turns the main loop. Their outcome is flattened to a string, "null"
 * for success or else the error's display text, so that one comparison covers both.
 */
#include "overlay_pointer/overlay_pointer.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "error/ov_error.hpp"
#include "overlay_drag/overlay_drag.hpp"
#include "platform/webview/browser/embedded_ui.hpp"
#include "rt/task.hpp"
#include "support/app_fixture.hpp"

namespace {

namespace wv = platform::webview;
using overlay_pointer::corner_radius_from;

// Flattens the outcome to text for the table below. A parse that succeeds when it should not gives
// "no error", which matches none of the expected texts, so the case fails.
std::string radius_error(std::string_view tokens) {
  try {
    corner_radius_from(tokens);
  } catch (const OvError& e) {
    return e.display();
  }
  return "no error";
}

TEST(CornerRadius, ReadsTheBaseRadiusOfTheTokens) {
  struct Case {
    const char* tokens;
    double radius;
  };
  // The px suffix is optional, and what is left is read as a float with sign and exponent:
  // "+1e1px" becomes +1e1, which is 10.
  for (const Case& c : {
           Case{R"({"radius":{"base":{"$type":"dimension","$value":"14px"}}})", 14.0},
           Case{R"({"radius":{"base":{"$value":"14"}}})", 14.0},
           Case{R"({"radius":{"base":{"$value":"2.5px"}}})", 2.5},
           Case{R"({"radius":{"base":{"$value":"+1e1px"}}})", 10.0},
       }) {
    EXPECT_EQ(corner_radius_from(c.tokens), c.radius) << c.tokens;
  }
  // The tokens the program carries are the page's own.
  const auto* shipped = wv::browser::find_embedded_ui("design-tokens.json");
  ASSERT_NE(shipped, nullptr);
  EXPECT_EQ(overlay_pointer::overlay_corner_radius(), 14.0);
}

TEST(CornerRadius, GivesTheReadersTexts) {
  struct Case {
    const char* tokens;
    const char* error;
  };
  // A missing base, a value that is a number instead of a string, a bare unit and a document that
  // is no object all end up as the empty string. "14 px" is different: without its unit a trailing
  // space remains, and that is no float.
  for (const Case& c : {
           Case{R"({"radius":{}})", "cannot parse float from empty string"},
           Case{R"({"radius":{"base":{"$value":14}}})", "cannot parse float from empty string"},
           Case{R"({"radius":{"base":{"$value":"px"}}})", "cannot parse float from empty string"},
           Case{R"([1,2])", "cannot parse float from empty string"},
           Case{R"({"radius":{"base":{"$value":"abc"}}})", "invalid float literal"},
           Case{R"({"radius":{"base":{"$value":"14 px"}}})", "invalid float literal"},
           Case{R"({"radius":{"base":{"$value":"+-1"}}})", "invalid float literal"},
       }) {
    EXPECT_EQ(radius_error(c.tokens), c.error) << c.tokens;
  }
  // The position can be counted by hand: on the third line come four spaces, the six characters of
  // "base" with its quotes, a colon and a space, so the stray x is column 13. The message keeps
  // this position but must lose the JSON library's exception prefix.
  const std::string broken = radius_error("{\n  \"radius\": {\n    \"base\": x");
  EXPECT_NE(broken.find("syntax error"), std::string::npos) << broken;
  EXPECT_TRUE(broken.ends_with(" at line 3 column 13")) << broken;
  EXPECT_EQ(broken.find("json.exception"), std::string::npos) << broken;
}

TEST(PointerPayload, KeepsItsKeysInOrder) {
  // Compares the dumped text, since comparing parsed objects could hide a change in key order.
  EXPECT_EQ(overlay_pointer::to_json({true, 0.25, -0.5}).dump(), R"({"inside":true,"x":0.25,"y":-0.5})");
}

// GoogleTest makes a new fixture object for each test, so each starts with a newly built app and
// untouched windows. Tests that need the pointer tracker call install themselves.
struct Overlay : test_support::AppFixture {
  wv::AppHandle handle = build();

  // Runs `calls` on another thread while the main loop turns, as the program runs commands.
  void with_loop(const std::function<void()>& calls) {
    std::thread caller([&] {
      calls();
      // Ends the main loop once the calls are done; without it `run` would not return and the join
      // below would not be reached. An exception leaving the thread would terminate the process,
      // which is why the helpers below turn OvError into text.
      handle.exit(0);
    });
    app->run([](wv::AppHandle&, const wv::RunEvent&) {});
    caller.join();
  }

  // An empty `chrome` selects the call without that argument, so the command's own chrome switch
  // runs. Passing one lets a test make that step fail.
  std::string shareable(const std::string& caller, bool value, overlay_pointer::ChromeSwitch chrome = {}) {
    try {
      if (chrome) {
        rt::block_on(overlay_pointer::set_overlay_shareable(handle, caller, value, std::move(chrome)));
      } else {
        rt::block_on(overlay_pointer::set_overlay_shareable(handle, caller, value));
      }
      return "null";
    } catch (const OvError& e) {
      return e.display();
    }
  }

  std::string drag(const std::string& caller) {
    try {
      rt::block_on(overlay_drag::start_overlay_drag(handle, caller));
      return "null";
    } catch (const OvError& e) {
      return e.display();
    }
  }

  // The hints and chrome the switch touches.
  static std::tuple<bool, bool, bool, bool, bool, std::optional<wv::Rgba>, double> chrome_of(const wv::Window& w) {
    // Copies the state once, so the seven values belong to a single reading and two snapshots can
    // be compared as a whole.
    auto s = w.state();
    return {s.settings.always_on_top, s.settings.skip_taskbar,     s.settings.decorations, s.settings.transparent,
            s.settings.shadow,        s.settings.background_color, s.corner_radius};
  }
};

TEST_F(Overlay, InstallTracksThePointerAndReportsToTheOverlayOnly) {
  overlay_pointer::install(handle);
  auto overlay = handle.window("overlay");
  ASSERT_TRUE(overlay->state().pointer_tracked);
  EXPECT_EQ(overlay->state().corner_radius, 14.0);
  EXPECT_TRUE(overlay->state().settings.transparent);

  // The payload holds position divided by size: 150 / 600 = 0.25 and 95 / 190 = 0.5. The closing
  // menu reports 700 against a width of 600, so that pointer is outside.
  wv::PointerTracker* tracker = overlay->tracker();
  tracker->entered({1000, 150, 95, 600, 190});
  // A pop-up menu closing reports where the pointer is first, then the notice.
  tracker->menu_ended({1010, 700, 10, 600, 190});
  auto events = backend->events("overlay");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["payload"].dump(), R"({"inside":true,"x":0.25,"y":0.5})");
  EXPECT_EQ(events[1]["event"], "overlay-pointer");
  EXPECT_EQ(events[1]["payload"]["inside"], false);
  EXPECT_EQ(events[2], wv::Json::parse(R"({"event":"overlay-menu-closed","payload":null})"));
  EXPECT_TRUE(backend->events("main").empty());
}

TEST_F(Overlay, ASecondInstallReplacesTheTrackerAndFreesTheFirstContextOnce) {
  // Static so that `drop` can count without capturing anything, which keeps it convertible to a
  // plain function pointer. The context it gets points to an index into this array.
  static int dropped[2];
  // Statics outlive the test object, so the counts are cleared in case the test is repeated in one
  // process.
  dropped[0] = dropped[1] = 0;
  auto noop = [](void*, bool, bool, bool, bool, double, double) {};
  auto drop = [](void* context) { ++dropped[*static_cast<int*>(context)]; };
  int first = 0, second = 1;
  wv::NativeWindow native = handle.native_window("overlay");
  ASSERT_TRUE(ov_overlay_pointer_install(&native, noop, &first, drop, 14));
  wv::PointerTracker* was = handle.window("overlay")->tracker();
  ASSERT_TRUE(ov_overlay_pointer_install(&native, noop, &second, drop, 14));
  EXPECT_NE(handle.window("overlay")->tracker(), was);
  // Replacing a tracker releases the context it owned, exactly once, while the new context stays
  // alive with the new tracker.
  EXPECT_EQ(dropped[0], 1);
  EXPECT_EQ(dropped[1], 0);
  // Refused installs leave the context with the caller.
  EXPECT_FALSE(ov_overlay_pointer_install(&native, nullptr, &first, drop, 14));
  EXPECT_FALSE(ov_overlay_pointer_install(nullptr, noop, &first, drop, 14));
  // Starts as true so that the check below passes only if the call from the other thread really
  // returned false.
  bool off_main = true;
  std::thread([&] { off_main = ov_overlay_pointer_install(&native, noop, &first, drop, 14); }).join();
  EXPECT_FALSE(off_main);
  // Still one: none of the three refusals ran `drop`, so a caller whose install fails keeps
  // ownership of its context.
  EXPECT_EQ(dropped[0], 1);
  backend->user_close("overlay");  // the window goes, and its tracker with it
  backend->pump();
  EXPECT_EQ(dropped[1], 1);
}

TEST_F(Overlay, SetUpFailsWithoutTheOverlay) {
  test_support::TempDir other{"ov-overlay-missing"};
  wv::AppConfig config = test_support::two_windows();
  // Takes the overlay out of the configuration. The install in the setup hook then finds no such
  // window, and its error surfaces from `build` as a BuildError with the builder's prefix in
  // front.
  config.windows.pop_back();
  wv::Builder builder;
  builder.paths(paths());
  builder.setup([](wv::AppHandle& a) { overlay_pointer::install(a); });
  try {
    builder.build(config, {}, std::make_unique<wv::headless::HeadlessBackend>());
    FAIL() << "built";
  } catch (const wv::BuildError& e) {
    EXPECT_STREQ(e.what(), "failed to build the application: window not found: overlay");
  }
}

TEST_F(Overlay, OnlyTheOverlayMaySwitchOrDragAndNothingChanges) {
  overlay_pointer::install(handle);
  auto overlay = handle.window("overlay");
  // Shown first, because a hidden overlay starts no drag for its own caller either, and a count of
  // zero would then prove nothing about the refusal.
  overlay->show();
  const auto before = chrome_of(*overlay);
  with_loop([&] {
    EXPECT_EQ(shareable("main", true), "only the caption overlay can switch shareable mode");
    EXPECT_EQ(drag("main"), "only the caption overlay can start this drag");
  });
  EXPECT_EQ(chrome_of(*overlay), before);
  EXPECT_EQ(overlay->state().drags, 0);
}

TEST_F(Overlay, ShareableAndBackRestoresEveryFlag) {
  auto overlay = handle.window("overlay");
  // These hints are the opposite of what shareable mode sets, so one that is not restored shows up
  // in the final comparison.
  overlay->set_always_on_top(true);
  overlay->set_skip_taskbar(true);
  overlay->set_decorations(false);
  overlay_pointer::install(handle);
  const auto floating = chrome_of(*overlay);
  std::tuple<bool, bool, bool, bool, bool, std::optional<wv::Rgba>, double> shared;
  with_loop([&] {
    EXPECT_EQ(shareable("overlay", true), "null");
    // Read between the two switches, the only moment when the shareable look is in force.
    shared = chrome_of(*overlay);
    EXPECT_EQ(shareable("overlay", false), "null");
  });
  // In the order of `chrome_of`: not on top, shown in the taskbar, decorated, not transparent,
  // with a shadow, on opaque white and with square corners.
  EXPECT_EQ(shared, std::make_tuple(false, false, true, false, true, std::optional(wv::Rgba{255, 255, 255, 255}), 0.0));
  EXPECT_EQ(chrome_of(*overlay), floating);
  EXPECT_EQ(std::get<6>(floating), 14.0);
}

TEST_F(Overlay, AFailedChromeSwitchPutsTheHintsBack) {
  auto overlay = handle.window("overlay");
  overlay->set_always_on_top(true);
  overlay->set_skip_taskbar(true);
  overlay->set_decorations(false);
  overlay_pointer::install(handle);
  const auto before = chrome_of(*overlay);
  with_loop([&] {
    // This switch reports failure and changes nothing itself, so the snapshots match only if the
    // command leaves the window hints as it found them.
    EXPECT_EQ(shareable("overlay", true, [](const wv::NativeWindow*, bool, double) { return false; }),
              "Could not update caption window chrome");
  });
  EXPECT_EQ(chrome_of(*overlay), before);
}

TEST_F(Overlay, DragsOnlyAVisibleUnminimisedOverlay) {
  auto overlay = handle.window("overlay");
  with_loop([&] {
    EXPECT_EQ(drag("overlay"), "null");  // hidden: nothing, and no error
    overlay->show();
    overlay->minimize();
    EXPECT_EQ(drag("overlay"), "null");
    EXPECT_EQ(overlay->state().drags, 0);
    overlay->unminimize();
    EXPECT_EQ(drag("overlay"), "null");
  });
  // Three calls answered "null" but only the last one started a drag. Success therefore does not
  // mean that the window moved. No tracker is installed here, so dragging does not depend on one.
  EXPECT_EQ(overlay->state().drags, 1);
}

}  // namespace
