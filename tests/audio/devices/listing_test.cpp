/*
 * Checks how the devices of a simulated World become a DeviceListing, with separate input and
 * output lists, a route signature and flags for speakers, headphones, virtual devices and
 * defaults. Each test adds devices, sets both defaults unless a missing one is the point, may make
 * single property reads fail, and then looks entries up by name in the result. The last test skips
 * the World and pins the JSON form of a listing built by hand.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/devices/devices.hpp"
#include "audio/devices/list_devices.hpp"
#include "audio/native/ov_audio.h"
#include "error/ov_error.hpp"
#include "platform/audio/world.hpp"
#include "support/audio_world.hpp"

using namespace platform::audio;
using audio::devices::AudioDevice;
using audio::devices::DeviceListing;
namespace hal = platform::audio::hal;

namespace {

// Leaves the other fields at DeviceSpec's defaults. Tests that need a hidden or dead device, or a
// data source, change the returned spec before adding it.
DeviceSpec device(std::string name, std::string uid, std::uint32_t transport, std::vector<StreamSpec> streams) {
  DeviceSpec d;
  d.name = std::move(name);
  d.uid = std::move(uid);
  d.transport = transport;
  d.streams = std::move(streams);
  return d;
}
// The first field is true for an input stream. It decides which of the two lists the device
// appears in.
StreamSpec out(std::uint32_t terminal) { return {false, terminal, 2}; }
StreamSpec in(std::uint32_t terminal) { return {true, terminal, 1}; }

// Returns the first exact match or nullptr. The pointer refers into the list, so the listing must
// outlive it.
const AudioDevice* find(const std::vector<AudioDevice>& list, const std::string& name) {
  for (auto& d : list)
    if (d.name == name) return &d;
  return nullptr;
}

TEST(DeviceListing, DuplexDeviceIsListedOncePerDirectionWithRouteClassification) {
  World w(test_support::checked_world());
  auto mic = w.add_device(presets::builtin_microphone());
  auto speaker = presets::builtin_speaker();
  // A fixed id lets the whole route signature be written as a literal further down.
  speaker.id = 73;
  w.add_device(speaker);
  auto headset = w.add_device(presets::usb_headset());
  w.set_default(true, mic);
  w.set_default(false, headset);

  auto listing = audio::devices::list_device_names();
  // ASSERT, because the indexing that follows would run past the end of a shorter list.
  ASSERT_EQ(listing.inputs.size(), 2u);
  ASSERT_EQ(listing.outputs.size(), 2u);
  // The system's order, not sorted.
  EXPECT_EQ(listing.inputs[0].name, "Built-in Microphone");
  EXPECT_EQ(listing.inputs[1].name, "USB Headset");
  EXPECT_EQ(listing.outputs[0].name, "Built-in Speakers");

  const auto& hs_in = listing.inputs[1];
  const auto& hs_out = listing.outputs[1];
  // Both entries of a duplex device carry the same uid. Only the direction tells them apart.
  EXPECT_EQ(hs_in.device_uid, "USBHeadset_UID");
  EXPECT_EQ(hs_out.device_uid, "USBHeadset_UID");
  EXPECT_EQ(hs_in.direction, audio::devices::Direction::Input);
  EXPECT_EQ(hs_out.direction, audio::devices::Direction::Output);
  EXPECT_FALSE(hs_in.is_headphones);  // inputs never carry output classifications
  EXPECT_TRUE(hs_out.is_headphones);  // USB headset terminal
  EXPECT_FALSE(hs_out.is_built_in_speaker);
  // The id is assigned by the World, so it is formatted in. The fourth field reads "unknown" when
  // there is no output data source, and 1026 is the terminal type of the single output stream.
  EXPECT_EQ(hs_out.route_signature, fmt::format("{}|USBHeadset_UID|{}|unknown|1|1026", headset, hal::transport::kUSB));

  // The example route: device 73, built-in transport, internal speaker, alive, one speaker stream.
  EXPECT_EQ(listing.outputs[0].route_signature, "73|BuiltInSpeakerDevice|1651274862|1769173099|1|1936747378");
  EXPECT_TRUE(listing.outputs[0].is_built_in_speaker);
  EXPECT_FALSE(listing.outputs[0].is_headphones);

  EXPECT_TRUE(listing.inputs[0].is_system_default);
  EXPECT_FALSE(listing.inputs[1].is_system_default);
  EXPECT_FALSE(listing.outputs[0].is_system_default);
  EXPECT_TRUE(listing.outputs[1].is_system_default);
  for (auto* list : {&listing.inputs, &listing.outputs})
    for (auto& d : *list) {
      // Rate and channel count stay 0 in each entry, although the streams do have channels. A
      // listing is no source for either value.
      EXPECT_EQ(d.default_sample_rate, 0u);
      EXPECT_EQ(d.channels, 0u);
      EXPECT_FALSE(d.looks_virtual);
    }
}

TEST(DeviceListing, HiddenNamelessAndDeadDevices) {
  World w(test_support::checked_world());
  auto spk = w.add_device(presets::builtin_speaker());
  // Both defaults are set because a listing without a default output fails as a whole, which would
  // hide what is tested here.
  w.set_default(false, spk);
  auto mic = w.add_device(presets::builtin_microphone());
  w.set_default(true, mic);

  auto hidden = device("Hidden", "H", hal::transport::kUSB, {out(hal::terminal::kSpeaker)});
  // A device that says it is hidden is left out of the list.
  hidden.hidden = true;
  w.add_device(hidden);
  auto flag_unreadable =
      w.add_device(device("Flag Unreadable", "F", hal::transport::kUSB, {out(hal::terminal::kSpeaker)}));
  // When the hidden flag cannot be read, the device counts as visible and stays listed.
  w.fail_get({.object = flag_unreadable, .selector = hal::sel::kHidden}, hal::status::kUnknownProperty);
  auto nameless = device("", "N", hal::transport::kUSB, {out(hal::terminal::kSpeaker)});
  // A missing name, an empty name and a failed name read have the same result: the device is
  // dropped, as there would be nothing to show or select it by.
  nameless.name = std::nullopt;
  w.add_device(nameless);
  w.add_device(device("", "E", hal::transport::kUSB, {out(hal::terminal::kSpeaker)}));
  auto name_unreadable =
      w.add_device(device("Name Unreadable", "U", hal::transport::kUSB, {out(hal::terminal::kSpeaker)}));
  w.fail_get({.object = name_unreadable, .selector = hal::sel::kName}, hal::status::kUnspecified);
  auto dead = device("Dead", "D", hal::transport::kBuiltIn, {out(hal::terminal::kSpeaker)});
  dead.alive = false;
  // Transport and data source would make this a built-in speaker. Only its being dead keeps the
  // flag off.
  dead.output_data_source = hal::data_source::kInternalSpeaker;
  w.add_device(dead);
  auto alive_unreadable =
      w.add_device(device("Alive Unreadable", "A", hal::transport::kUSB, {out(hal::terminal::kHeadphones)}));
  // A failed alive read is treated like a dead device: still listed, but without a route.
  w.fail_get({.object = alive_unreadable, .selector = hal::sel::kAlive}, hal::status::kUnspecified);
  // Its terminal would make it headphones, but with an empty uid there is no signature and no
  // classification.
  w.add_device(device("No UID", "", hal::transport::kUSB, {out(hal::terminal::kHeadphones)}));

  auto listing = audio::devices::list_device_names();
  std::vector<std::string> names;
  for (auto& d : listing.outputs) names.push_back(d.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Built-in Speakers", "Flag Unreadable", "Dead", "Alive Unreadable", "No UID"}));
  // An empty signature goes together with both flags being false, so a device whose route is not
  // known never passes for a speaker or for headphones.
  for (auto name : {"Dead", "Alive Unreadable", "No UID"}) {
    auto* d = find(listing.outputs, name);
    EXPECT_EQ(d->route_signature, "") << name;
    EXPECT_FALSE(d->is_built_in_speaker) << name;
    EXPECT_FALSE(d->is_headphones) << name;
  }
  // Being dead empties the signature only. The uid is still reported.
  EXPECT_EQ(find(listing.outputs, "Dead")->device_uid, "D");
  EXPECT_NE(find(listing.outputs, "Flag Unreadable")->route_signature, "");
}

// One device reporting a name that is not valid UTF-8 must not take the whole listing down: the
// name is repaired, and the setter finds the device by the repaired name it was shown.
TEST(DeviceListing, ANameThatIsNotUtf8IsRepairedAndStillSelectable) {
  World w(test_support::checked_world());
  auto spk = w.add_device(presets::builtin_speaker());
  w.set_default(false, spk);
  auto mic = w.add_device(presets::builtin_microphone());
  w.set_default(true, mic);
  // The byte E9 is an accented e in Latin-1. In UTF-8 it would have to be followed by continuation
  // bytes, so here it is invalid in both the name and the uid.
  auto latin1 = w.add_device(device("Caf\xE9 Mic", "Caf\xE9", hal::transport::kUSB, {in(hal::terminal::kMicrophone)}));

  auto listing = audio::devices::list_device_names();
  // EF BF BD is U+FFFD, the replacement character, in UTF-8. One bad byte becomes one such
  // character.
  const std::string repaired = "Caf\xEF\xBF\xBD Mic";
  ASSERT_NE(find(listing.inputs, repaired), nullptr);
  EXPECT_EQ(find(listing.inputs, repaired)->device_uid, "Caf\xEF\xBF\xBD");
  EXPECT_NE(find(listing.inputs, "Built-in Microphone"), nullptr);
  char error[512] = {};
  // The caller only ever saw the repaired name, so the setter has to repair the system's names in
  // the same way before comparing.
  EXPECT_TRUE(ov_set_default_input(repaired.c_str(), error, sizeof error)) << error;
  EXPECT_EQ(w.default_device(true), latin1);
}

TEST(DeviceListing, SpeakerAndHeadphoneClassification) {
  // One output device, with a terminal type for each of its streams, and the two flags it must
  // get.
  struct Case {
    const char* name;
    std::uint32_t transport;
    std::optional<std::uint32_t> data_source;
    std::vector<std::uint32_t> terminals;
    bool speaker, headphones;
  };
  // For a built-in device a readable data source outweighs the terminals: a headphone source over
  // a speaker terminal means headphones. A USB device counts as headphones only if all its
  // terminals are of a headphone or headset type, so one line terminal is enough to rule it out. A
  // virtual device gets neither flag.
  const std::vector<Case> cases = {
      // A built-in output without a readable data source: speaker by its terminals, never headphones.
      {"Built-in no source",
       hal::transport::kBuiltIn,
       std::nullopt,
       {hal::terminal::kSpeaker, hal::terminal::kUsbSpeaker},
       true,
       false},
      {"Built-in no source hp", hal::transport::kBuiltIn, std::nullopt, {hal::terminal::kHeadphones}, false, false},
      {"Built-in headphones",
       hal::transport::kBuiltIn,
       hal::data_source::kHeadphones,
       {hal::terminal::kSpeaker},
       false,
       true},
      {"Built-in speaker source",
       hal::transport::kBuiltIn,
       hal::data_source::kInternalSpeaker,
       {hal::terminal::kLine},
       true,
       false},
      {"USB headset", hal::transport::kUSB, std::nullopt, {hal::terminal::kUsbHeadset}, false, true},
      {"USB headphones",
       hal::transport::kUSB,
       std::nullopt,
       {hal::terminal::kUsbHeadphones, hal::terminal::kHeadphones},
       false,
       true},
      {"USB hp and line",
       hal::transport::kUSB,
       std::nullopt,
       {hal::terminal::kHeadphones, hal::terminal::kLine},
       false,
       false},
      {"USB speaker", hal::transport::kUSB, std::nullopt, {hal::terminal::kUsbSpeaker}, false, false},
      {"Virtual headphones", hal::transport::kVirtual, std::nullopt, {hal::terminal::kHeadphones}, false, false},
  };
  World w(test_support::checked_world());
  w.set_default(true, w.add_device(presets::builtin_microphone()));
  for (auto& c : cases) {
    std::vector<StreamSpec> streams;
    for (auto t : c.terminals) streams.push_back(out(t));
    auto spec = device(c.name, std::string("UID-") + c.name, c.transport, streams);
    spec.output_data_source = c.data_source;
    auto id = w.add_device(spec);
    // Each device in turn becomes the default output, so one is set by the time the list is read.
    // Which one it is has no effect on the flags checked here.
    w.set_default(false, id);
  }
  auto listing = audio::devices::list_device_names();
  for (auto& c : cases) {
    auto* d = find(listing.outputs, c.name);
    ASSERT_NE(d, nullptr) << c.name;
    EXPECT_EQ(d->is_built_in_speaker, c.speaker) << c.name;
    EXPECT_EQ(d->is_headphones, c.headphones) << c.name;
  }
  // Terminal types are sorted as text in the signature: "1751412840" (hdph) before "1818848869" (line).
  EXPECT_TRUE(find(listing.outputs, "USB hp and line")->route_signature.ends_with("|1|1751412840|1818848869"));
}

TEST(DeviceListing, AFailedTerminalReadClearsTheFlagsAndReadsUnknown) {
  World w(test_support::checked_world());
  auto id = w.add_device(device("USB headset", "U", hal::transport::kUSB, {out(hal::terminal::kUsbHeadset)}));
  w.set_default(false, id);
  w.set_default(true, w.add_device(presets::builtin_microphone()));
  // The filter names no object, so the terminal type read fails for every device.
  w.fail_get({.selector = hal::sel::kTerminalType}, hal::status::kUnspecified);
  auto listing = audio::devices::list_device_names();
  // Without terminal types a USB headset cannot be told from any other output, so the flag stays
  // off.
  EXPECT_FALSE(listing.outputs.at(0).is_headphones);
  // The 1 before it shows that the device was still read as alive. Only the terminal part of the
  // signature is lost.
  EXPECT_TRUE(listing.outputs.at(0).route_signature.ends_with("|1|unknown"));
}

TEST(DeviceListing, VirtualLookingNamesAndTheBridgeDevice) {
  // One input device with the two flags that depend on its name and transport.
  struct Case {
    const char* name;
    std::uint32_t transport;
    bool looks_virtual, bridge;
  };
  // An aggregate device looks virtual whatever its name, while on USB a telling part of the name
  // is enough. "Audio" alone is not, as the last row shows. The bridge flag appears only in the
  // row with the exact name and virtual transport; the two similar names arrive over USB and
  // merely look virtual.
  const std::vector<Case> cases = {
      {"Meeting Room", hal::transport::kAggregate, true, false},
      {"My Virtual Audio Box", hal::transport::kUSB, true, false},
      {"iShowU Audio Capture", hal::transport::kUSB, true, false},
      {"Desk VB-Link", hal::transport::kUSB, true, false},
      {"Orvenna Microphone 2", hal::transport::kUSB, true, false},
      {"Orvenna Microphone", hal::transport::kVirtual, true, true},
      {"orvenna microphone", hal::transport::kUSB, true, false},
      {"Desk Monitor Audio", hal::transport::kUSB, false, false},
  };
  World w(test_support::checked_world());
  for (auto& c : cases) {
    auto id = w.add_device(device(c.name, std::string("UID-") + c.name, c.transport, {in(hal::terminal::kMicrophone)}));
    w.set_default(true, id);
  }
  // An output is needed only so that the listing succeeds. The checks look at inputs alone.
  w.set_default(false, w.add_device(presets::builtin_speaker()));
  auto listing = audio::devices::list_device_names();
  for (auto& c : cases) {
    auto* d = find(listing.inputs, c.name);
    ASSERT_NE(d, nullptr) << c.name;
    EXPECT_EQ(d->looks_virtual, c.looks_virtual) << c.name;
    EXPECT_EQ(d->is_bridge_device, c.bridge) << c.name;
  }
}

TEST(DeviceListing, NoDefaultOutputFailsTheWholeListing) {
  World w(test_support::checked_world());
  // Only the input default is set. The missing output default has to fail the whole call, not give
  // a shorter list.
  w.set_default(true, w.add_device(presets::builtin_microphone()));
  try {
    // The exception is raised on a pool thread and must reach this one with its type intact.
    rt::block_on(audio::devices::list_devices());  // through the blocking pool, error included
    FAIL() << "listed without a default output";
  } catch (const OvError& e) {
    EXPECT_EQ(e.kind(), OvError::Kind::AudioDeviceFailed);
    // This compares display(), which puts the kind in front of the message, where other tests
    // compare the bare payload.
    EXPECT_EQ(e.display(), "audio device error: Cannot read system audio devices.");
  }
}

TEST(DeviceListing, SerialisedWithTheElevenKeysInOrder) {
  DeviceListing listing;
  // Fields not named here keep their defaults, which show up as 0 and false in the expected text.
  // Designated initialisers must follow the declaration order of AudioDevice.
  listing.outputs.push_back({.name = "Speakers",
                             .direction = audio::devices::Direction::Output,
                             .is_headphones = true,
                             .route_signature = "1|S|2|3|1|4",
                             .device_uid = "S"});
  // Comparing the dumped text fixes the key order too. The plain nlohmann json type sorts keys by
  // name, so to_json has to build an ordered object for this to hold.
  EXPECT_EQ(audio::devices::to_json(listing).dump(),
            R"({"inputs":[],"outputs":[{"name":"Speakers","direction":"output","defaultSampleRate":0,"channels":0,)"
            R"("looksVirtual":false,"isBridgeDevice":false,"isSystemDefault":false,"isBuiltInSpeaker":false,)"
            R"("isHeadphones":true,"routeSignature":"1|S|2|3|1|4","deviceUid":"S"}]})");
}

}  // namespace
