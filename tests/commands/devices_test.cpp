// The device and meeting-route commands on a simulated world: the guard of the two commands that
// change defaults, the checks before a switch, the meeting output as a result, and the listing
// with the driver status.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "commands/driver.hpp"
#include "commands/exports.hpp"
#include "commands/groups.hpp"
#include "platform/audio/processes.hpp"
#include "platform/audio/world.hpp"
#include "platform/workspace/applications.hpp"
#include "rt/channel.hpp"
#include "state/app_state.hpp"
#include "support/app_fixture.hpp"
#include "support/audio_world.hpp"

namespace {

namespace pa = platform::audio;
namespace ws = platform::workspace;
namespace hal = pa::hal;
using platform::webview::Json;
using state::Phase;

constexpr const char* kMeet = "com.example.meet";
const std::string kGuard = "Stop Orvenna before changing the system microphone.";

// Members initialize in declaration order, so app has to stay last: its initializer runs
// make_app(), which uses world, st, table and env and stores the device handles. Moved above mic,
// it would have those handles overwritten by their own zero initializers.
struct DeviceCommands : test_support::AppFixture {
  pa::World world{test_support::checked_world()};
  hal::ObjectID mic = 0, speaker = 0, headset = 0, vmic = 0;
  std::shared_ptr<state::AppState> st = std::make_shared<state::AppState>();
  std::shared_ptr<commands::Table> table = std::make_shared<commands::Table>();
  std::shared_ptr<commands::DriverEnvironment> env = std::make_shared<commands::DriverEnvironment>();
  platform::webview::AppHandle app = make_app();

  platform::webview::AppHandle make_app() {
    // The application list is reached through free functions and not through the world, so entries
    // from an earlier test could still be there. It is cleared here and again in the destructor.
    ws::reset_applications();
    mic = world.add_device(pa::presets::builtin_microphone());
    speaker = world.add_device(pa::presets::builtin_speaker());
    headset = world.add_device(pa::presets::usb_headset());
    vmic = world.add_device(pa::presets::virtual_microphone());
    // The starting defaults differ from what the tests switch to (headset as input, speaker as
    // output), so a switch that did not happen is visible.
    world.set_default(true, mic);
    world.set_default(false, headset);
    commands::register_devices(*table);
    commands::register_exports(*table);
    // Nothing in the fixture creates this path, which is why the driver status test expects
    // driverBundlePresent to be false.
    env->bundle_path = dir / "HAL" / "OrvennaMicrophone.driver";
    return build([&](platform::webview::Builder& b) {
      b.manage(st);
      b.manage(env);
      b.invoke_handler(commands::invoke_handler(table));
    });
  }
  ~DeviceCommands() override { ws::reset_applications(); }

  // The meeting application, playing to `outputs`.
  void meeting(std::vector<hal::ObjectID> outputs) {
    // The three records belong together through the shared 200 and the Meet.app path: the
    // application, its process and its audio process. A test that adds only some of them gets a
    // meeting without a detectable output.
    ws::add_application({200, kMeet, "Meet", ws::ActivationPolicy::Regular, "/Applications/Meet.app", std::nullopt});
    ws::add_process({200, 1, "/Applications/Meet.app/Contents/MacOS/Meet"});
    pa::add_audio_process(world, {200, kMeet, std::move(outputs), {}, std::nullopt});
  }

  platform::webview::headless::Reply invoke(const std::string& cmd, Json args = Json::object()) {
    return backend->invoke("main", cmd, std::move(args));
  }
  // The defaults name the speaker by both its name and its UID. Tests override one of the two to
  // build a route that no longer fits the device.
  Json prepare_args(std::string output = "Built-in Speakers", std::string uid = "BuiltInSpeakerDevice") {
    return {
        {"input", "USB Headset"}, {"output", std::move(output)}, {"outputUid", std::move(uid)}, {"bundleId", kMeet}};
  }
  // Sums the counted writes of both default devices. Calls to world.set_default() do not show up
  // here: tests expect 0 although make_app() has already set both defaults.
  int default_changes() const {
    return world.set_count(hal::sel::kDefaultInput) + world.set_count(hal::sel::kDefaultOutput);
  }
};

TEST_F(DeviceCommands, GuardRefusesWhileABridgeIsAroundAndTouchesNothing) {
  meeting({speaker});
  struct Case {
    Phase phase;
    bool bridge;
    bool refused;
  };
  // A bridge in the state is enough for a refusal even when the phase is Idle, and the three
  // active phases are enough without a bridge. Waiting and Error count as stopped.
  for (auto c : {Case{Phase::Idle, false, false}, Case{Phase::Waiting, false, false}, Case{Phase::Error, false, false},
                 Case{Phase::Starting, false, true}, Case{Phase::Running, false, true},
                 Case{Phase::Stopping, false, true}, Case{Phase::Idle, true, true}}) {
    SCOPED_TRACE(std::string(state::to_text(c.phase)) + (c.bridge ? " with a bridge" : ""));
    st->set_status(app, {"", std::nullopt, c.phase});
    if (c.bridge) {
      // The receiver goes away at the end of this block. That is fine here, since the case needs a
      // bridge to be present and never sends anything to it.
      auto [tx, rx] = rt::unbounded_channel<pipeline::orchestrator::Injected>();
      st->inner.lock()->bridge = std::make_unique<pipeline::orchestrator::BridgeHandle>(
          pipeline::orchestrator::BridgeCells::make(), std::move(tx));
    }
    // An accepted case leaves the headset and the speaker as defaults. Without this reset the next
    // accepted case would pass on leftovers.
    world.set_default(true, mic);
    world.set_default(false, headset);
    // The counters run on through all cases, so a refusal is measured against values taken just
    // before the commands. An unchanged kDevices count shows that the guard answers before the
    // device list is even read.
    const int reads = world.get_count(hal::sel::kDevices), changes = default_changes();
    for (auto [cmd, args] : {std::pair{"set_system_microphone", Json{{"name", "USB Headset"}}},
                             std::pair{"prepare_echo_devices", prepare_args()}}) {
      auto r = invoke(cmd, args);
      if (c.refused) {
        EXPECT_EQ(r.error, kGuard) << cmd;
        EXPECT_EQ(world.get_count(hal::sel::kDevices), reads) << cmd;
        EXPECT_EQ(default_changes(), changes) << cmd;
      } else {
        EXPECT_TRUE(r.ok) << cmd << ": " << r.error;
        EXPECT_EQ(world.default_device(true), headset) << cmd;
      }
    }
    // Only prepare_echo_devices is given an output, so the output is compared after both commands
    // have run, while the input is compared after each one.
    if (!c.refused) {
      EXPECT_EQ(world.default_device(false), speaker);
    }
    st->inner.lock()->bridge.reset();
    // This succeeds only if both commands have given the lifecycle lock back, after a refusal as
    // well as after a switch.
    EXPECT_TRUE(st->lifecycle.try_lock().has_value());
  }
}

TEST_F(DeviceCommands, SystemMicrophoneChecksAndAFreshListing) {
  // The three names stand for a virtual device that is present, a device that does not exist and a
  // real one in the wrong case. All get the same answer, so the match is case-sensitive and
  // presence alone is not enough.
  for (const char* name : {"Orvenna Microphone", "Nowhere", "usb headset"}) {
    EXPECT_EQ(invoke("set_system_microphone", {{"name", name}}).error,
              "audio device error: Select a connected physical microphone.")
        << name;
  }
  // The device search comes first, so a name with a NUL never matches a device.
  EXPECT_EQ(invoke("set_system_microphone", {{"name", std::string("USB Headset\0", 12)}}).error,
            "audio device error: Select a connected physical microphone.");
  EXPECT_EQ(default_changes(), 0);

  auto r = invoke("set_system_microphone", {{"name", "USB Headset"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(world.default_device(true), headset);
  // Stays false if the headset is missing from the reply, so the check covers both its presence
  // and its flag. The microphone was the default before the call, so a listing taken before the
  // switch would fail.
  bool headset_default = false;
  for (auto& d : r.value["inputs"])
    if (d["name"] == "USB Headset") headset_default = d["isSystemDefault"].get<bool>();
  EXPECT_TRUE(headset_default) << r.value.dump();
}

TEST_F(DeviceCommands, PrepareEchoDevicesSwitchesOnlyTheRouteThePageSaw) {
  // The meeting plays to the speaker while the default output is the headset, so the successful
  // call at the end has to move both defaults.
  meeting({speaker});
  // The matched device has the UID the page saw but another name now: nothing is switched.
  world.set_property(speaker, {hal::sel::kName}, hal::Value(std::string("Speakers (renamed)")));
  EXPECT_EQ(invoke("prepare_echo_devices", prepare_args()).error,
            "audio device error: Audio route changed during startup. Check audio devices and start again.");
  // The reverse mismatch: the name is now right, but the UID belongs to the headset. Name and UID
  // must both fit the device the meeting plays to.
  EXPECT_EQ(invoke("prepare_echo_devices", prepare_args("Speakers (renamed)", "USBHeadset_UID")).error,
            "audio device error: Audio route changed during startup. Check audio devices and start again.");
  EXPECT_EQ(default_changes(), 0);

  auto r = invoke("prepare_echo_devices", prepare_args("Speakers (renamed)", "BuiltInSpeakerDevice"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(world.default_device(true), headset);
  EXPECT_EQ(world.default_device(false), speaker);
  ASSERT_TRUE(r.value.contains("outputs")) << r.value.dump();
}

TEST_F(DeviceCommands, MeetingOutputIsAResultEvenWhenTheMatchFails) {
  ws::add_application({200, kMeet, "Meet", ws::ActivationPolicy::Regular, "/Applications/Meet.app", std::nullopt});
  auto r = invoke("meeting_audio_output", {{"bundleId", kMeet}});
  ASSERT_TRUE(r.ok) << r.error;
  // The command itself succeeds and carries the failure in issue, so the page can show it beside
  // an empty output. Comparing the dumped text also fixes the key order and the explicit null.
  EXPECT_EQ(r.value.dump(),
            R"({"output":null,"issue":"audio device error: No audio output was detected for the selected meeting )"
            R"(application. Check the selected meeting application and its speaker setting, then retry."})");

  // A NUL in the identifier fails before any match.
  EXPECT_EQ(invoke("meeting_audio_output", {{"bundleId", std::string("com.example\0meet", 16)}}).error,
            "audio device error: Invalid application ID");

  // With the audio process and its process record added, the same request finds the speaker and
  // issue becomes null.
  pa::add_audio_process(world, {200, kMeet, {speaker}, {}, std::nullopt});
  ws::add_process({200, 1, "/Applications/Meet.app/Contents/MacOS/Meet"});
  r = invoke("meeting_audio_output", {{"bundleId", kMeet}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["output"]["deviceUid"], "BuiltInSpeakerDevice");
  EXPECT_TRUE(r.value["issue"].is_null());
}

TEST_F(DeviceCommands, TheRoomMicrophoneIsTheLastApplication) {
  const Json room = {{"bundleId", "source:room-microphone"}, {"name", "Mac microphone"}, {"icon", nullptr}};
  auto r = invoke("list_audio_applications");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, Json::array({room}));

  // Added as Beta, then alpha, but listed with alpha first. Neither insertion order nor plain byte
  // order, where B comes before a, would give that, so the names are sorted without regard to
  // case.
  ws::add_application({201, "com.b", "Beta", ws::ActivationPolicy::Regular, "/b", std::nullopt});
  ws::add_application({202, "com.a", "alpha", ws::ActivationPolicy::Regular, "/a", std::nullopt});
  r = invoke("list_audio_applications");
  ASSERT_EQ(r.value.size(), 3u) << r.value.dump();
  EXPECT_EQ(r.value[0]["bundleId"], "com.a");
  EXPECT_EQ(r.value[2], room);
}

TEST_F(DeviceCommands, ListingWithDriverStatusSeesTheVirtualMicrophoneOrFailsWhole) {
  auto r = invoke("list_audio_devices_with_bridge_driver_status");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["bridgeDriverStatus"].dump(),
            R"({"platformSupported":true,"micName":"Orvenna Microphone","micPresent":true,)"
            R"("legacySpeakerPresent":false,"driverBundlePresent":false,"installerAvailable":false})");
  EXPECT_EQ(r.value["devices"]["outputs"].size(), 3u);

  // The failure stays set for the whole loop. One unreadable default makes each command fail
  // outright instead of returning a listing with a gap.
  world.fail_get({hal::kSystemObject, hal::sel::kDefaultInput}, hal::status::kUnspecified);
  for (const char* cmd :
       {"list_audio_devices_with_bridge_driver_status", "list_audio_devices", "audio_device_snapshot"}) {
    r = invoke(cmd);
    EXPECT_FALSE(r.ok) << cmd;
    EXPECT_EQ(r.error, "audio device error: Cannot read system audio devices.") << cmd;
  }
}

TEST_F(DeviceCommands, ExternalLinksPassTheAllowListBeforeReachingTheOpener) {
  const auto log = dir / "opened";
  env->open_tool = dir / "open";
  std::ofstream(env->open_tool) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log.string() << "'\n";
  // A newly written file has no execute permission, and the tool could not be started without it.
  std::filesystem::permissions(env->open_tool, std::filesystem::perms::owner_all);
  const auto& site = commands::LinkAllowList::configured().site_root;

  EXPECT_EQ(invoke("open_external_link", {{"url", "http://orvenna.app/"}}).error, "link is not allowed");
  // The log appears only when the tool runs, so its absence shows that the refused link never got
  // that far.
  EXPECT_FALSE(std::filesystem::exists(log));
  // The blanks in front and the newline at the end are removed before the tool sees the link.
  auto r = invoke("open_external_link", {{"url", "  " + site + "/guide/\n"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value.is_null());
  // The log is read without waiting, so the test relies on the reply arriving after the tool has
  // written its line.
  std::ifstream in(log);
  std::string opened;
  std::getline(in, opened);
  EXPECT_EQ(opened, site + "/guide/");
}

}  // namespace
