/*
 * Checks the simulated audio World itself: how its hal calls answer, how tests inject faults and
 * hooks into them, how default devices are chosen, and what is reported when it is destroyed. A
 * test acts on the World directly to arrange devices and rules, then calls the free hal functions
 * as an application would and compares statuses and values. Those functions take no World, so they
 * work on the one that currently exists, and a second cannot be created beside it. Faults and
 * hooks are matched by object, selector and scope, and must be set before the call they are meant
 * for.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/audio/world.hpp"
#include "support/audio_world.hpp"

using namespace platform::audio;
namespace st = platform::audio::hal::status;
using hal::Address;
using hal::fcc;
using hal::ObjectID;

namespace {

// A null name and a failed read both come back as nullopt, so pass status where the difference
// matters.
std::optional<std::string> name_of(ObjectID id, hal::Status* status = nullptr) {
  std::optional<std::string> name;
  auto s = hal::get_string(id, {hal::sel::kName}, name);
  if (status) *status = s;
  return s == st::kOk ? name : std::nullopt;
}

TEST(World, DevicesStreamsAndPropertiesAnswerWithStatuses) {
  World w(test_support::checked_world());
  auto headset = w.add_device(presets::usb_headset());
  DeviceSpec nameless_spec;
  nameless_spec.uid = "X";
  auto nameless = w.add_device(nameless_spec);

  std::vector<ObjectID> devices, in, out, all;
  EXPECT_EQ(hal::get_list(hal::kSystemObject, {hal::sel::kDevices}, devices), st::kOk);
  // Devices are listed in the order they were added.
  EXPECT_EQ(devices, (std::vector<ObjectID>{headset, nameless}));
  EXPECT_EQ(hal::get_list(headset, {hal::sel::kStreams, hal::scope::kInput}, in), st::kOk);
  EXPECT_EQ(hal::get_list(headset, {hal::sel::kStreams, hal::scope::kOutput}, out), st::kOk);
  EXPECT_EQ(hal::get_list(headset, {hal::sel::kStreams, hal::scope::kGlobal}, all), st::kOk);
  ASSERT_EQ(in.size(), 1u);
  ASSERT_EQ(out.size(), 1u);
  // The global scope gives the streams of both directions together.
  EXPECT_EQ(all.size(), 2u);

  std::uint32_t term = 0;
  EXPECT_EQ(hal::get_u32(out[0], {hal::sel::kTerminalType}, term), st::kOk);
  EXPECT_EQ(term, hal::terminal::kUsbHeadset);

  // A null name reads successfully as null; an absent property, a wrong type and a gone object fail.
  hal::Status s;
  EXPECT_EQ(name_of(nameless, &s), std::nullopt);
  EXPECT_EQ(s, st::kOk);
  std::uint32_t v;
  EXPECT_EQ(hal::get_u32(headset, {hal::sel::kDataSource, hal::scope::kOutput}, v), st::kUnknownProperty);
  EXPECT_EQ(hal::get_u32(headset, {hal::sel::kName}, v), st::kBadPropertySize);
  EXPECT_EQ(hal::get_u32(9999, {hal::sel::kName}, v), st::kBadObject);
  // Clients may not write the name through the hal, so the call is refused even though the value
  // has the right type.
  EXPECT_EQ(hal::set(headset, {hal::sel::kName}, hal::Value(std::string("x"))), st::kUnsupportedOperation);
}

TEST(World, NoWorldMeansTheAudioSystemIsNotRunning) {
  std::uint32_t v;
  // This read comes before the first World is created, so there is nothing to answer it.
  EXPECT_EQ(hal::get_u32(hal::kSystemObject, {hal::sel::kDefaultOutput}, v), st::kNotRunning);
  World w(test_support::checked_world());
  // The first World is still alive in this scope, which is what makes the second constructor
  // throw.
  EXPECT_THROW(World second(test_support::checked_world()), std::logic_error);
}

TEST(World, FaultsFireOnceOrAlwaysOnTheMatchingCallOnly) {
  World w(test_support::checked_world());
  auto mic = w.add_device(presets::builtin_microphone());
  auto spk = w.add_device(presets::builtin_speaker());

  // The final argument limits the rule to one matching call, so the second read of the same name
  // succeeds.
  w.fail_get({.object = mic, .selector = hal::sel::kName}, st::kUnspecified, 1);
  hal::Status s;
  name_of(mic, &s);
  EXPECT_EQ(s, st::kUnspecified);
  EXPECT_EQ(name_of(mic), "Built-in Microphone");  // once only
  EXPECT_EQ(name_of(spk), "Built-in Speakers");    // another object is untouched

  // Any object, one scope, for ever.
  w.fail_get({.selector = hal::sel::kDataSource, .scope = hal::scope::kOutput}, st::kUnknownProperty);
  std::uint32_t v;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(hal::get_u32(spk, {hal::sel::kDataSource, hal::scope::kOutput}, v), st::kUnknownProperty);
  EXPECT_EQ(hal::get_u32(mic, {hal::sel::kDataSource, hal::scope::kInput}, v), st::kOk);

  w.clear_rules();
  EXPECT_EQ(hal::get_u32(spk, {hal::sel::kDataSource, hal::scope::kOutput}, v), st::kOk);
  // Three refused reads and one successful read make 4. Refused calls count, clearing the rules
  // does not reset the count, and the microphone's read is kept apart by object.
  EXPECT_EQ(w.get_count(hal::sel::kDataSource, spk), 4);
}

TEST(World, HooksChangeTheWorldInTheMiddleOfACall) {
  World w(test_support::checked_world());
  auto spk = w.add_device(presets::builtin_speaker());
  auto usb = w.add_device(presets::usb_headset());
  w.set_default(false, spk);

  // The device goes away just before its name is read: the read sees it gone.
  w.before_get({.object = usb, .selector = hal::sel::kName}, [&] { w.unplug(usb); });
  hal::Status s;
  name_of(usb, &s);
  EXPECT_EQ(s, st::kBadObject);

  // After a call: the default write went through, then the device is unplugged.
  auto usb2 = w.add_device(presets::usb_headset("Second", "Second_UID"));
  w.after_set({.selector = hal::sel::kDefaultOutput}, [&] { w.unplug(usb2); });
  EXPECT_EQ(hal::set(hal::kSystemObject, {hal::sel::kDefaultOutput}, hal::Value(usb2)), st::kOk);
  // The write returned kOk, yet the default is another device by the time the caller looks, so a
  // successful status alone does not prove which device is in use.
  EXPECT_EQ(w.default_device(false), spk);  // re-elected when its device left
}

TEST(World, DefaultDeviceWritesFollowThePolicy) {
  struct Case {
    DefaultPolicy policy;
    hal::Status expected_status;
    bool changes;
  };
  // AcceptUnconfirmed is the case to watch: the write reports kOk and the default stays where it
  // was, which only reading it back reveals.
  for (auto c : {Case{DefaultPolicy::Accept, st::kOk, true}, Case{DefaultPolicy::Reject, st::kIllegalOperation, false},
                 Case{DefaultPolicy::AcceptUnconfirmed, st::kOk, false}}) {
    World w(test_support::checked_world());
    auto spk = w.add_device(presets::builtin_speaker());
    auto usb = w.add_device(presets::usb_headset());
    w.set_default(false, spk);
    // The last argument is the status that Reject returns; the two accepting policies still answer
    // kOk.
    w.set_default_policy(false, c.policy, st::kIllegalOperation);
    EXPECT_EQ(hal::set(hal::kSystemObject, {hal::sel::kDefaultOutput}, hal::Value(usb)), c.expected_status);
    std::uint32_t now = 0;
    EXPECT_EQ(hal::get_u32(hal::kSystemObject, {hal::sel::kDefaultOutput}, now), st::kOk);
    EXPECT_EQ(now, c.changes ? usb : spk);
    // The write is counted under each policy, including when it is refused.
    EXPECT_EQ(w.set_count(hal::sel::kDefaultOutput), 1);
  }
}

TEST(World, DefaultsRefuseDevicesOfTheWrongDirectionAndMoveOnUnplug) {
  World w(test_support::checked_world());
  auto mic = w.add_device(presets::builtin_microphone());
  auto hidden_spec = presets::builtin_speaker("Hidden");
  hidden_spec.uid = "H";
  hidden_spec.hidden = true;
  // Added before the visible speaker, so an election that ignored the hidden flag would pick this
  // one.
  auto hidden = w.add_device(hidden_spec);
  auto spk = w.add_device(presets::builtin_speaker());
  auto usb = w.add_device(presets::usb_headset());
  w.set_default(false, usb);
  EXPECT_EQ(hal::set(hal::kSystemObject, {hal::sel::kDefaultOutput}, hal::Value(mic)), st::kIllegalOperation);
  // An id that belongs to no device gives kBadDevice, unlike the microphone, which exists but has
  // no output.
  EXPECT_EQ(hal::set(hal::kSystemObject, {hal::sel::kDefaultOutput}, hal::Value(ObjectID(4242))), st::kBadDevice);
  EXPECT_EQ(hal::set(hal::kSystemObject, {hal::sel::kDefaultOutput}, hal::Value(std::string("x"))),
            st::kBadPropertySize);

  w.unplug(usb);  // the first visible output takes over
  EXPECT_EQ(w.default_device(false), spk);
  w.unplug(spk);
  w.unplug(hidden);
  std::uint32_t v;
  // With no output device left, reading the default through the hal fails instead of returning an
  // unknown object.
  EXPECT_EQ(hal::get_u32(hal::kSystemObject, {hal::sel::kDefaultOutput}, v), st::kUnspecified);
}

TEST(World, TeardownAuditListsWhatWasLeftOpen) {
  std::vector<std::string> leaks;
  {
    // Starts from plain options with its own handler, so the leaks are collected here instead of
    // ending the program.
    WorldOptions o;
    o.on_leaks = [&](const std::vector<std::string>& l) { leaks = l; };
    World w(o);
    auto closed = w.create_client_object(fcc("tap "), "closed tap");
    w.create_client_object(fcc("tap "), "leaked tap");
    auto io = w.open_resource("IO proc on device 7");
    w.open_resource("capture session for Built-in Microphone");
    EXPECT_EQ(w.destroy_client_object(closed), st::kOk);
    // Destroying the same object twice is refused and adds nothing to the audit.
    EXPECT_EQ(w.destroy_client_object(closed), st::kBadObject);
    w.close_resource(io);
  }
  // Exactly two entries may appear, in either order, so the object and the resource that were
  // properly closed must be absent.
  EXPECT_THAT(leaks, ::testing::UnorderedElementsAre(::testing::HasSubstr("(leaked tap) not destroyed"),
                                                     "capture session for Built-in Microphone still open"));
}

TEST(WorldDeathTest, UnauditedLeakAbortsByDefault) {
  // The block runs in a child process, so the abort ends only that process. The second argument is
  // matched against what the child wrote to its error output, which has to name the leaked object.
  EXPECT_DEATH(
      {
        World w;
        w.create_client_object(fcc("grup"), "aggregate");
      },
      "aggregate");
}

}  // namespace
