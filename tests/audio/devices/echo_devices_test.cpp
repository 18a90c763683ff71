/*
 * Changes the system default input and output through the C setters, set_echo_route_device and
 * align_echo_devices, all against a simulated World instead of real hardware. Each test builds a
 * Room, may stage a fault or an unplug, makes the change, then reads back default_device and
 * set_count, so it checks both where the defaults ended up and how many writes it took. The align
 * tests first take a listing and pass it in, which lets a device vanish between listing and
 * change. Errors are compared as exact text through error_of or the caller's buffer.
 */
#include <string>

#include <gtest/gtest.h>

#include "audio/devices/devices.hpp"
#include "audio/native/ov_audio.h"
#include "audio/process/native/echo_route.hpp"
#include "error/ov_error.hpp"
#include "platform/audio/world.hpp"
#include "support/audio_world.hpp"

using namespace platform::audio;
namespace hal = platform::audio::hal;
using audio::devices::align_echo_devices;
using audio::devices::list_device_names;

namespace {

constexpr const char* kAmbiguous = "More than one audio device has this name. Select it in Mac Sound settings.";
constexpr const char* kGone = "The audio device is no longer connected. Refresh the device list.";
constexpr const char* kUnconfirmed = "Mac did not confirm the audio device change. Check Sound settings.";
constexpr const char* kNotUnique = "Select connected, uniquely named physical audio devices.";
constexpr const char* kRestoreFailed =
    "Could not restore Mac audio devices. Check System Settings > Sound before retrying.";

// Built on the speaker preset, so the device has no input side. USB transport and a cleared data
// source keep it from passing for the built-in speaker, and a separate uid lets two devices share
// a name.
DeviceSpec output_only(std::string name, std::string uid) {
  auto d = presets::builtin_speaker(std::move(name));
  d.uid = std::move(uid);
  d.transport = hal::transport::kUSB;
  d.output_data_source.reset();
  return d;
}

// A laptop's microphone and speakers as defaults, a USB headset and the virtual microphone.
struct Room {
  // Must stay the first member: the ids below are initialised by calling w.add_device, and members
  // are initialised in declaration order.
  World w{test_support::checked_world()};
  hal::ObjectID mic = w.add_device(presets::builtin_microphone());
  hal::ObjectID speakers = w.add_device(presets::builtin_speaker());
  hal::ObjectID headset = w.add_device(presets::usb_headset());
  hal::ObjectID vmic = w.add_device(presets::virtual_microphone());
  Room() {
    // The flag means input when true, here and in default_device and set_default_policy.
    w.set_default(true, mic);
    w.set_default(false, speakers);
  }
};

// Runs f and returns the payload of the OvError it throws, checking the kind on the way. Any other
// exception type passes through and fails the test in gtest.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const OvError& e) {
    EXPECT_EQ(e.kind(), OvError::Kind::AudioDeviceFailed);
    return e.payload();
  }
  // A call that should have failed but did not shows up as a readable mismatch, and tests that
  // expect success compare against this text.
  return "(no error)";
}

TEST(DefaultDeviceSetter, FindsTheOneDeviceOfThatNameAndDirection) {
  Room r;
  // Two outputs with one name and different uids make the name ambiguous for the output setter.
  auto twin1 = r.w.add_device(output_only("Twin", "T1"));
  r.w.add_device(output_only("Twin", "T2"));
  // "Desk" names two outputs but only one input, because the headset preset has both directions
  // and D2 has output alone.
  auto duplex = presets::usb_headset("Desk", "D1");
  auto desk = r.w.add_device(duplex);
  r.w.add_device(output_only("Desk", "D2"));
  auto hidden = output_only("Hidden Out", "HO");
  hidden.hidden = true;
  auto hidden_id = r.w.add_device(hidden);

  char buffer[512];
  EXPECT_FALSE(ov_set_default_output("Twin", buffer, sizeof buffer));
  EXPECT_STREQ(buffer, kAmbiguous);
  // The ambiguity is found during the lookup, so the default is never written.
  EXPECT_EQ(r.w.set_count(hal::sel::kDefaultOutput), 0);
  // The input setter ignores the output-only device of the same name.
  EXPECT_TRUE(ov_set_default_input("Desk", buffer, sizeof buffer));
  EXPECT_EQ(r.w.default_device(true), desk);
  // Hidden devices can be chosen by name.
  EXPECT_TRUE(ov_set_default_output("Hidden Out", buffer, sizeof buffer));
  EXPECT_EQ(r.w.default_device(false), hidden_id);
  // Both Twins are outputs, so the input lookup finds no match at all and reports the device as
  // gone, not as ambiguous.
  EXPECT_FALSE(ov_set_default_input("Twin", buffer, sizeof buffer));
  EXPECT_STREQ(buffer, kGone);
  EXPECT_FALSE(ov_set_default_output(nullptr, nullptr, 0));  // null name and buffer accepted
  (void)twin1;
}

TEST(DefaultDeviceSetter, RejectedUnconfirmedAndUnreadableChanges) {
  // One fault to stage in a new Room, and the exact message that choosing the headset must then
  // give.
  struct Case {
    std::function<void(Room&)> arrange;
    std::string expected;
  };
  // A refused write reports its status as a signed decimal, as with -50. A write that is accepted
  // but then not seen in the default, or whose default cannot be read back, gives kUnconfirmed. In
  // the last row the hook unplugs the headset after its name was found and just before the write,
  // so the write itself fails.
  const Case cases[] = {
      {[](Room& r) { r.w.set_default_policy(false, DefaultPolicy::Reject, hal::status::kIllegalOperation); },
       "Cannot change the Mac audio device: Core Audio error 1852797029."},
      {[](Room& r) { r.w.set_default_policy(false, DefaultPolicy::Reject, -50); },
       "Cannot change the Mac audio device: Core Audio error -50."},
      {[](Room& r) { r.w.set_default_policy(false, DefaultPolicy::AcceptUnconfirmed); }, kUnconfirmed},
      {[](Room& r) { r.w.fail_get({.selector = hal::sel::kDefaultOutput}, hal::status::kUnspecified, 1); },
       kUnconfirmed},
      {[](Room& r) { r.w.before_set({.selector = hal::sel::kDefaultOutput}, [&r] { r.w.unplug(r.headset); }); },
       "Cannot change the Mac audio device: Core Audio error 560227702."},  // '!dev'
  };
  for (const auto& c : cases) {
    // A new Room for each row, because policies, failures and hooks stay with the World they were
    // set on.
    Room r;
    c.arrange(r);
    // True selects the output here, the reverse of set_default and default_device, where true is
    // the input.
    EXPECT_EQ(error_of([] { audio::process::native::set_echo_route_device(true, "USB Headset"); }), c.expected);
  }
}

TEST(DefaultDeviceSetter, InteriorNulIsRefusedBeforeAnyCall) {
  Room r;
  // The length of 11 keeps the NUL inside the string (3 + 1 + 7 characters). Built from the bare
  // literal, the string would end at "USB".
  EXPECT_EQ(error_of([] { audio::process::native::set_echo_route_device(false, std::string("USB\0Headset", 11)); }),
            "Invalid audio device name");
  // Not even the device list was read, so the name is checked before the first system call.
  EXPECT_EQ(r.w.get_count(hal::sel::kDevices), 0);
}

TEST(DefaultDeviceSetter, LongMessagesAreCutToTheBuffer) {
  Room r;
  char small[12];
  EXPECT_FALSE(ov_set_default_output("Nobody", small, sizeof small));
  // Of the 12 bytes one goes to the terminating NUL, which leaves the first 11 characters of
  // kGone.
  EXPECT_STREQ(small, "The audio d");
}

TEST(AlignEchoDevices, AlreadyTheDefaultsChangesNothing) {
  Room r;
  align_echo_devices(list_device_names(), "Built-in Microphone", "Built-in Speakers");
  // No write at all, not even one that sets the same device again.
  EXPECT_EQ(r.w.set_count(hal::sel::kDefaultInput), 0);
  EXPECT_EQ(r.w.set_count(hal::sel::kDefaultOutput), 0);
}

TEST(AlignEchoDevices, SwitchesBothDevices) {
  Room r;
  align_echo_devices(list_device_names(), "USB Headset", "USB Headset");
  EXPECT_EQ(r.w.default_device(true), r.headset);
  EXPECT_EQ(r.w.default_device(false), r.headset);
}

TEST(AlignEchoDevices, VirtualOrAmbiguousChoicesAreRefusedBeforeAnyChange) {
  Room r;
  auto twin = presets::usb_headset("Twin Mic", "TM1");
  r.w.add_device(twin);
  // Changing only the uid before the second add gives two distinct inputs with the same name.
  twin.uid = "TM2";
  r.w.add_device(twin);
  auto listing = list_device_names();
  // In order: a virtual microphone as input, the same as output, a name shared by two inputs, a
  // name nothing has, and a microphone chosen as output.
  for (auto [in, out] : {std::pair{"Orvenna Microphone", "Built-in Speakers"},
                         std::pair{"USB Headset", "Orvenna Microphone"}, std::pair{"Twin Mic", "Built-in Speakers"},
                         std::pair{"Nothing", "Built-in Speakers"}, std::pair{"USB Headset", "Built-in Microphone"}}) {
    EXPECT_EQ(error_of([&] { align_echo_devices(listing, in, out); }), kNotUnique) << in << " / " << out;
  }
  EXPECT_EQ(r.w.set_count(hal::sel::kDefaultInput) + r.w.set_count(hal::sel::kDefaultOutput), 0);
}

TEST(AlignEchoDevices, ListingWithoutDefaultsIsRefused) {
  Room r;
  auto listing = list_device_names();
  // Only the output flags are cleared. One missing default is enough to refuse, since there would
  // be no device to restore on that side.
  for (auto& d : listing.outputs) d.is_system_default = false;
  EXPECT_EQ(error_of([&] { align_echo_devices(listing, "USB Headset", "USB Headset"); }),
            "Cannot read the current Mac audio devices.");
}

TEST(AlignEchoDevices, OutputUnpluggedAfterTheListingPutsTheInputBack) {
  Room r;
  auto desk = r.w.add_device(output_only("Desk Speaker", "DS"));
  auto listing = list_device_names();
  // The listing still names the desk speaker, so the choice passes the first checks. The input is
  // switched, then the output change fails and the input has to be put back.
  r.w.unplug(desk);
  EXPECT_EQ(error_of([&] { align_echo_devices(listing, "USB Headset", "Desk Speaker"); }), kGone);
  EXPECT_EQ(r.w.default_device(true), r.mic);
  EXPECT_EQ(r.w.default_device(false), r.speakers);
  EXPECT_EQ(r.w.set_count(hal::sel::kDefaultInput), 2);  // the change and its restore
}

TEST(AlignEchoDevices, UnconfirmedOutputChangeRollsBackInReverseOrder) {
  Room r;
  r.w.set_default_policy(false, DefaultPolicy::AcceptUnconfirmed);
  std::vector<std::string> writes;
  // The hooks log the order of writes. World::kPersistent keeps them active beyond the first
  // write, as the restores must be logged too.
  r.w.before_set(
      {.selector = hal::sel::kDefaultInput}, [&] { writes.push_back("input"); }, World::kPersistent);
  r.w.before_set(
      {.selector = hal::sel::kDefaultOutput}, [&] { writes.push_back("output"); }, World::kPersistent);
  // An unconfirmed change may still have happened, so the output is restored as well. The original
  // error is reported because both restores succeed.
  EXPECT_EQ(error_of([&] { align_echo_devices(list_device_names(), "USB Headset", "USB Headset"); }), kUnconfirmed);
  // input change, output change, then the output restored before the input.
  EXPECT_EQ(writes, (std::vector<std::string>{"input", "output", "output", "input"}));
  EXPECT_EQ(r.w.default_device(true), r.mic);
  EXPECT_EQ(r.w.default_device(false), r.speakers);
}

TEST(AlignEchoDevices, FailedRestoreReportsIt) {
  Room r;
  r.w.set_default_policy(false, DefaultPolicy::Reject, hal::status::kUnspecified);
  // The input change goes through; from then on the input default refuses every write.
  r.w.after_set({.selector = hal::sel::kDefaultInput},
                [&] { r.w.fail_set({.selector = hal::sel::kDefaultInput}, hal::status::kUnspecified); });
  // The failed restore takes precedence over the rejected output change that caused it, as the
  // user now has to act.
  EXPECT_EQ(error_of([&] { align_echo_devices(list_device_names(), "USB Headset", "USB Headset"); }), kRestoreFailed);
  // The input stays on the headset, which is the state the message warns about.
  EXPECT_EQ(r.w.default_device(true), r.headset);
}

// A virtual default named like the chosen physical device: the change and its roll-back go to the
// listed devices themselves, so neither is lost in the shared name.
TEST(AlignEchoDevices, SameNamedVirtualDefaultIsChangedAndRestoredByIdentity) {
  // Puts a physical and a virtual input under one name and makes the virtual one the default,
  // returning both ids so that a test can tell which was set.
  auto arrange = [](Room& r) {
    auto physical = r.w.add_device(presets::usb_headset("Desk Mic", "DeskMic_Physical"));
    auto impostor = presets::usb_headset("Desk Mic", "DeskMic_Virtual");
    impostor.transport = hal::transport::kVirtual;
    auto virtual_id = r.w.add_device(impostor);
    r.w.set_default(true, virtual_id);
    return std::pair{physical, virtual_id};
  };
  {
    Room r;
    auto [physical, virtual_id] = arrange(r);
    // The shared name is not ambiguous here, because only one of its two devices is physical.
    EXPECT_EQ(error_of([&] { align_echo_devices(list_device_names(), "Desk Mic", "Built-in Speakers"); }),
              "(no error)");
    EXPECT_EQ(r.w.default_device(true), physical);
    EXPECT_EQ(r.w.default_device(false), r.speakers);
  }
  {
    Room r;
    auto [physical, virtual_id] = arrange(r);
    auto desk = r.w.add_device(output_only("Desk Speaker", "DS"));
    auto listing = list_device_names();
    r.w.unplug(desk);
    EXPECT_EQ(error_of([&] { align_echo_devices(listing, "Desk Mic", "Desk Speaker"); }), kGone);
    // The name alone would not tell the two apart. The restore has to reach the virtual device
    // even though it could not have been chosen.
    EXPECT_EQ(r.w.default_device(true), virtual_id) << "the input was not put back";
    EXPECT_EQ(r.w.set_count(hal::sel::kDefaultInput), 2);  // the change and its restore
  }
}

}  // namespace
