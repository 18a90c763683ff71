// The virtual microphone plug-in hosted by the simulated audio system: its devices in the listing,
// a tone looped from its output to its input on the world's clock, its unload at teardown, and
// scenarios naming bundles that are missing or broken.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "audio/devices/devices.hpp"
#include "platform/audio/plugin_devices.hpp"
#include "platform/audio/scenario.hpp"
#include "platform/audio/world.hpp"
#include "platform/plugin_host/host.hpp"
#include "support/audio_world.hpp"
#include "support/temp_dir.hpp"

using namespace platform::audio;
namespace fs = std::filesystem;

namespace {

const fs::path kBundle = OV_MICROPHONE_BUNDLE;
constexpr std::uint32_t kFrames = 480;  // 10 ms at 48 kHz
constexpr auto kCycle = std::chrono::milliseconds(10);

// A scenario with a microphone and a speaker of its own plus the bundle, named relative to its folder.
std::string room_with_plugin() {
  return fmt::format(R"({{"devices": [
      {{"name": "Room Mic", "uid": "RM", "transport": "usb ", "streams": [{{"direction": "input", "terminal": "micr"}}]}},
      {{"name": "Room Speaker", "uid": "RS", "transport": "usb ", "streams": [{{"direction": "output"}}]}}],
    "plugins": ["{}"], "defaults": {{"input": "RM", "output": "RS"}}}})",
                     kBundle.filename().string());
}

const audio::devices::AudioDevice* find(const std::vector<audio::devices::AudioDevice>& list, const std::string& name) {
  for (auto& d : list)
    if (d.name == name) return &d;
  return nullptr;
}

struct TempFolder {
  test_support::TempDir dir{"ov-plugin-devices"};
  fs::path path = dir.path();
};

TEST(PlugInDevices, ListingShowsThePlugInsMicrophoneWithItsOwnValuesAndHidesTheMirror) {
  World w(test_support::checked_world());
  auto report = load_scenario(w, room_with_plugin(), kBundle.parent_path());
  ASSERT_EQ(report.size(), 1u);
  EXPECT_NE(report[0].find("loaded; devices: \"Orvenna Microphone\", \"OrvennaMicrophone Mirror\""), std::string::npos)
      << report[0];

  auto vmic = w.device_by_uid("OrvennaMicrophone_UID");
  auto mirror = w.device_by_uid("OrvennaMicrophone_2_UID");
  ASSERT_NE(vmic, hal::kUnknownObject);
  ASSERT_NE(mirror, hal::kUnknownObject);
  EXPECT_FALSE(w.is_loopback(vmic));
  ASSERT_EQ(w.plugin_of(vmic)->plugin_object(vmic), 3u);

  auto listing = audio::devices::list_device_names();
  for (auto* list : {&listing.inputs, &listing.outputs}) {
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ(find(*list, "OrvennaMicrophone Mirror"), nullptr);
    auto* d = find(*list, "Orvenna Microphone");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->device_uid, "OrvennaMicrophone_UID");
    EXPECT_TRUE(d->looks_virtual);
    EXPECT_TRUE(d->is_bridge_device);
    EXPECT_FALSE(d->is_system_default);
    // The plug-in has no data source: the signature says "unknown" in its place.
    bool input = list == &listing.inputs;
    EXPECT_EQ(d->route_signature,
              fmt::format("{}|OrvennaMicrophone_UID|{}|unknown|1|{}", vmic, hal::transport::kVirtual,
                          input ? hal::terminal::kMicrophone : hal::terminal::kSpeaker));
  }

  // Reads through the layer reach the plug-in: its formats, its rate, its running state.
  hal::StreamFormat format;
  ASSERT_EQ(hal::get_format(w.streams(vmic, hal::scope::kInput).at(0), {hal::sel::kStreamFormat}, format), 0);
  EXPECT_EQ(format.channels_per_frame, 2u);
  EXPECT_EQ(format.sample_rate, 48000.0);
  std::uint32_t owner = 0, running = 7;
  ASSERT_EQ(hal::get_u32(w.streams(vmic, hal::scope::kOutput).at(0), {hal::sel::kOwner}, owner), 0);
  EXPECT_EQ(owner, vmic);
  constexpr auto kIsRunning = hal::fcc("goin");
  ASSERT_EQ(hal::get_u32(vmic, {kIsRunning}, running), 0);
  EXPECT_EQ(running, 0u);
  {
    DeviceIO io(w, vmic);
    ASSERT_EQ(hal::get_u32(vmic, {kIsRunning}, running), 0);
    EXPECT_EQ(running, 1u);
  }
  // A property the plug-in does not have answers as the plug-in does.
  std::uint32_t source = 0;
  EXPECT_EQ(hal::get_u32(vmic, {hal::sel::kDataSource, hal::scope::kInput}, source), hal::status::kUnknownProperty);
  // A fault injected on a plug-in device applies as on any other.
  w.fail_get({vmic, hal::sel::kName}, hal::status::kUnspecified, 1);
  std::optional<std::string> name;
  EXPECT_EQ(hal::get_string(vmic, {hal::sel::kName}, name), hal::status::kUnspecified);
  EXPECT_EQ(hal::get_string(vmic, {hal::sel::kName}, name), 0);
  EXPECT_EQ(name, "Orvenna Microphone");
}

TEST(PlugInDevices, ATonePlayedIntoTheOutputIsRecordedFromTheInput) {
  World w(test_support::checked_world());
  auto vmic = w.load_plugin(kBundle).at(0);
  // The application plays and the meeting application records: two clients of one device.
  DeviceIO player(w, vmic), recorder(w, vmic);
  ASSERT_EQ(player.channels(), 2u);

  constexpr int kCycles = 12;
  std::vector<std::vector<float>> played(kCycles), recorded(kCycles);
  for (int c = 0; c < kCycles; ++c) {
    played[c].resize(kFrames * 2);
    for (std::uint32_t i = 0; i < kFrames; ++i) {
      float v = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * (c * kFrames + i) / 48000.0));
      played[c][2 * i] = v;
      played[c][2 * i + 1] = -v;
    }
    recorded[c].assign(kFrames * 2, 9.0f);
    auto now = audio_clock().now();
    auto block = played[c];  // the plug-in may work in place
    // Input before output, as a server's cycle runs.
    ASSERT_EQ(recorder.record(now, recorded[c].data(), kFrames), 0) << "cycle " << c;
    ASSERT_EQ(player.play(now, block.data(), kFrames), 0) << "cycle " << c;
    audio_clock().advance(kCycle);
  }
  // Played at p + N, recorded at p - N: each block returns two cycles later, sample for sample.
  EXPECT_EQ(recorded[0], std::vector<float>(kFrames * 2, 0.0f));
  EXPECT_EQ(recorded[1], std::vector<float>(kFrames * 2, 0.0f));
  for (int c = 2; c < kCycles; ++c) EXPECT_EQ(recorded[c], played[c - 2]) << "cycle " << c;
}

TEST(PlugInDevices, DeviceListChangesFromThePlugInArePublished) {
  World w(test_support::checked_world());
  auto builtin = w.add_device(presets::builtin_microphone());
  auto vmic = w.load_plugin(kBundle).at(0);
  auto plugin = w.plugin_of(vmic);
  w.set_default(true, vmic);

  constexpr OvObjectID kBox = 2;
  ASSERT_EQ(plugin->host().set_value(kBox, platform::plugin_host::address(kOvPropBoxAcquired), 0u), kOvNoError);
  EXPECT_TRUE(w.exists(vmic)) << "the plug-in reports the change from its queue";
  run_plugin_queue();
  EXPECT_FALSE(w.exists(vmic));
  EXPECT_EQ(w.device_by_uid("OrvennaMicrophone_UID"), hal::kUnknownObject);
  EXPECT_EQ(w.default_device(true), builtin);

  ASSERT_EQ(plugin->host().set_value(kBox, platform::plugin_host::address(kOvPropBoxAcquired), 1u), kOvNoError);
  run_plugin_queue();
  auto again = w.device_by_uid("OrvennaMicrophone_UID");
  ASSERT_NE(again, hal::kUnknownObject);
  EXPECT_NE(again, vmic);
  EXPECT_EQ(plugin->plugin_object(again), 3u);
}

// Off the manual clock the plug-in's queued blocks run on the platform queue's thread, which then
// changes the world while the test reads it.
TEST(PlugInDevices, DeviceListChangesArriveFromTheQueueThreadOnTheRealClock) {
  auto options = test_support::checked_world();
  options.clock = ClockMode::Real;
  World w(options);
  auto vmic = w.load_plugin(kBundle).at(0);
  auto plugin = w.plugin_of(vmic);
  auto wait_for = [&](bool present) {
    for (int i = 0; i < 2000 && w.exists(vmic) != present; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return w.exists(vmic) == present;
  };
  ASSERT_EQ(plugin->host().set_value(2, platform::plugin_host::address(kOvPropBoxAcquired), 0u), kOvNoError);
  EXPECT_TRUE(wait_for(false));
  ASSERT_EQ(plugin->host().set_value(2, platform::plugin_host::address(kOvPropBoxAcquired), 1u), kOvNoError);
  for (int i = 0; i < 2000 && w.device_by_uid("OrvennaMicrophone_UID") == hal::kUnknownObject; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_NE(w.device_by_uid("OrvennaMicrophone_UID"), hal::kUnknownObject);
}

// Device-list notifications keep the queue's thread busy while the world unloads the plug-in: the
// one in flight must find the plug-in closing, never call through one that is going away. (The
// thread sanitizer sees the unordered access even in rounds where the timing does not crash.)
TEST(PlugInDevices, TeardownWithDeviceListNotificationsInFlight) {
  auto options = test_support::checked_world();
  options.clock = ClockMode::Real;
  for (int round = 0; round < 20; ++round) {
    World w(options);
    auto vmic = w.load_plugin(kBundle).at(0);
    auto& host = w.plugin_of(vmic)->host();
    for (int i = 0; i < 40; ++i)
      ASSERT_EQ(host.set_value(2, platform::plugin_host::address(kOvPropBoxAcquired), std::uint32_t(i % 2)),
                kOvNoError);
  }
}

TEST(PlugInDevices, TeardownUnloadsThePlugInAndReportsIOLeftRunning) {
  const auto baseline = ovplat_live_objects();
  {
    World w(test_support::checked_world());
    auto vmic = w.load_plugin(kBundle).at(0);
    std::optional<std::string> name;
    ASSERT_EQ(hal::get_string(vmic, {hal::sel::kName}, name), 0);
    DeviceIO io(w, vmic);
    std::vector<float> block(kFrames * 2, 0.25f);
    ASSERT_EQ(io.play(audio_clock().now(), block.data(), kFrames), 0);
    EXPECT_GT(ovplat_live_objects(), baseline);
  }
  EXPECT_EQ(ovplat_live_objects(), baseline);

  // IO still running when the world goes is named, and the plug-in is unloaded all the same, so the
  // bundle can be hosted again.
  std::vector<std::string> leaks;
  auto options = test_support::checked_world();
  options.on_leaks = [&](const std::vector<std::string>& l) { leaks = l; };
  {
    auto w = std::make_unique<World>(options);
    auto io = std::make_unique<DeviceIO>(*w, w->load_plugin(kBundle).at(0));
    w.reset();
    io.reset();
  }
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_EQ(leaks[0], "IO client of plug-in device \"Orvenna Microphone\" still open");
  EXPECT_EQ(ovplat_live_objects(), baseline);
  World w(test_support::checked_world());
  EXPECT_EQ(w.load_plugin(kBundle).size(), 2u);
}

TEST(PlugInDevices, ScenarioBundlesThatAreMissingOrBrokenFailWithTheReason) {
  TempFolder tmp;
  // A folder without Info, an Info lacking keys, a library that is not one.
  fs::create_directories(tmp.path / "NoInfo.driver");
  fs::create_directories(tmp.path / "Bare.driver/Contents");
  std::ofstream(tmp.path / "Bare.driver/Contents/Info") << "identifier=x.y\n";
  fs::create_directories(tmp.path / "Junk.driver/Contents/Linux");
  std::ofstream(tmp.path / "Junk.driver/Contents/Info")
      << "identifier=x.junk\nexecutable=Junk.so\nfactory=Make\ntype=" OV_PLUGIN_TYPE_UUID "\n";
  std::ofstream(tmp.path / "Junk.driver/Contents/Linux/Junk.so") << "not a library";

  struct Case {
    std::string plugins;
    std::string reason;
  };
  const std::string fallback = R"("ifMissing": {"name": "Loop", "uid": "L"})";
  const Case cases[] = {
      {R"(["Missing.driver"])", fmt::format("plug-in {}: no such bundle", (tmp.path / "Missing.driver").string())},
      {R"(["NoInfo.driver"])", "no Contents/Info"},
      {R"(["Bare.driver"])", "lacks identifier, executable, factory or type"},
      {R"(["Junk.driver"])", "cannot load plug-in"},
      {R"([{"bundle": "Junk.driver", )" + fallback + "}]", "cannot load plug-in"},  // present: no fallback
      {R"([""])", "a bundle must be a folder path"},
      {R"([{"bundle": "X.driver", "ifMising": {}}])", "unknown key \"ifMising\""},
      {fmt::format(R"(["{0}", "{0}"])", kBundle.string()), "com.orvenna.OrvennaMicrophone is already hosted"},
  };
  const auto baseline = ovplat_live_objects();
  for (const auto& c : cases) {
    World w(test_support::checked_world());
    try {
      load_scenario(w, R"({"plugins": )" + c.plugins + "}", tmp.path);
      ADD_FAILURE() << "accepted: " << c.plugins;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("scenario: plugins", 0), 0u) << e.what();
    }
  }
  EXPECT_EQ(ovplat_live_objects(), baseline);
}

TEST(PlugInDevices, ShippedScenarioHostsThePlugInWhenItsBundleIsThereAndFallsBackOtherwise) {
  {
    World w(test_support::checked_world());
    auto report = load_scenario(w, default_scenario(), kBundle.parent_path());
    ASSERT_EQ(report.size(), 1u);
    EXPECT_NE(report[0].find("loaded"), std::string::npos) << report[0];
    auto vmic = w.device_by_uid("OrvennaMicrophone_UID");
    ASSERT_NE(w.plugin_of(vmic), nullptr);
    EXPECT_EQ(w.devices().size(), 5u);  // three of its own, the microphone and its hidden mirror
  }
  TempFolder empty;
  World w(test_support::checked_world());
  auto report = load_scenario(w, default_scenario(), empty.path);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0],
            fmt::format("plug-in bundle {} not found; using the loopback device \"Orvenna Microphone\" instead",
                        (empty.path / "OrvennaMicrophone.driver").string()));
  auto vmic = w.device_by_uid("OrvennaMicrophone_UID");
  EXPECT_TRUE(w.is_loopback(vmic));
  EXPECT_EQ(w.plugin_of(vmic), nullptr);
  EXPECT_THROW(DeviceIO(w, vmic), std::invalid_argument);
}

}  // namespace

namespace {

// An installer copies the bundle into the plug-in folder and restarts the server; an uninstaller
// removes it and restarts again.
TEST(PlugInDevices, ARestartLoadsWhatIsInstalledAndDropsWhatWasRemoved) {
  TempFolder hal;
  World w(test_support::checked_world());
  load_scenario(w, default_scenario(), hal.path);
  const auto stand_in = w.device_by_uid("OrvennaMicrophone_UID");
  ASSERT_TRUE(w.is_loopback(stand_in));
  EXPECT_EQ(w.restart_plugin_folder(hal.path), std::vector<std::string>{});  // nothing installed yet
  EXPECT_TRUE(w.exists(stand_in));

  fs::copy(kBundle, hal.path / "OrvennaMicrophone.driver", fs::copy_options::recursive);
  auto report = w.restart_plugin_folder(hal.path);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_NE(report[0].find("loaded"), std::string::npos) << report[0];
  EXPECT_FALSE(w.exists(stand_in));
  const auto vmic = w.device_by_uid("OrvennaMicrophone_UID");
  ASSERT_NE(w.plugin_of(vmic), nullptr);
  EXPECT_EQ(w.devices().size(), 5u);

  // A restart with the bundle still there reloads it.
  report = w.restart_plugin_folder(hal.path);
  ASSERT_EQ(report.size(), 2u) << ::testing::PrintToString(report);
  EXPECT_FALSE(w.exists(vmic));
  EXPECT_NE(w.plugin_of(w.device_by_uid("OrvennaMicrophone_UID")), nullptr);

  fs::remove_all(hal.path / "OrvennaMicrophone.driver");
  report = w.restart_plugin_folder(hal.path);
  ASSERT_EQ(report.size(), 1u) << ::testing::PrintToString(report);
  EXPECT_EQ(w.device_by_uid("OrvennaMicrophone_UID"), hal::kUnknownObject);
  EXPECT_EQ(w.devices().size(), 3u);
}

}  // namespace
