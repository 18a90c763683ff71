// The route a bridge starts on: one table over the build (microphone choice, meeting output, echo
// class, virtual microphone), then the post-open settling over a scripted sequence of readings.

#include "audio/route/route.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "diagnostics/capture_log.hpp"

namespace {

using audio::devices::AudioDevice;
using audio::devices::DeviceListing;
using audio::devices::Direction;
using audio::process::ProcessOutput;
using audio::route::RouteSnapshot;

// Only identity is filled in. The signature follows from the UID, so devices with different UIDs
// differ in both, and the caller sets the default, headphone or virtual flags it needs.
AudioDevice dev(std::string name, Direction dir, std::string uid) {
  AudioDevice d;
  d.name = std::move(name);
  d.direction = dir;
  d.device_uid = uid;
  d.route_signature = uid + "|sig";
  return d;
}

// The MacBook's microphone and speakers are the defaults; the headset and the USB speakers are not.
DeviceListing world() {
  // The cases below address devices by position: inputs are the built-in, USB and bridge
  // microphones, outputs the speakers, headset, USB speakers and bridge. The bridge output has to
  // stay last, because two cases reach it through back() and pop_back().
  DeviceListing l;
  auto mic = dev("Built-in Microphone", Direction::Input, "mic");
  mic.is_system_default = true;
  auto usb_mic = dev("USB Mic", Direction::Input, "usbmic");
  auto bridge_in = dev("Orvenna Microphone", Direction::Input, "OrvennaMicrophone_UID");
  bridge_in.is_bridge_device = true;
  l.inputs = {mic, usb_mic, bridge_in};
  auto spk = dev("Built-in Speakers", Direction::Output, "spk");
  spk.is_system_default = true;
  spk.is_built_in_speaker = true;
  auto phones = dev("Headset", Direction::Output, "phones");
  phones.is_headphones = true;
  // Neither built-in nor headphones, so this output falls into the unclassified echo class unless
  // an override applies.
  auto usb = dev("USB Speakers", Direction::Output, "usb");
  auto bridge_out = dev("Orvenna Microphone", Direction::Output, "OrvennaMicrophone_UID");
  bridge_out.is_bridge_device = true;
  l.outputs = {spk, phones, usb, bridge_out};
  return l;
}

// Turns a listed device into what the meeting process would report for it, with equal UID and
// signature, so that the build can match the two.
ProcessOutput out_of(const AudioDevice& d) {
  return {d.name, d.route_signature, d.device_uid, d.is_built_in_speaker, d.is_headphones, d.looks_virtual};
}
// Each call takes the device from a fresh world. A case that edits its own listing leaves this
// reading as it was, which is how the listing and the reading come to disagree.
ProcessOutput speaker() { return out_of(world().outputs[0]); }
ProcessOutput headset() { return out_of(world().outputs[1]); }
ProcessOutput usb() { return out_of(world().outputs[2]); }

constexpr const char* kUnavailable =
    "The selected audio device is unavailable. Choose a connected device in Settings > Audio.";
// Used for more than one candidate, and also for a single one without a route signature. No
// candidate at all gives the text above instead.
constexpr const char* kNotUnique = "Cannot uniquely identify the selected audio device. Check Settings > Audio.";
// The text for an empty list of meeting outputs. In the settling tests this failure is the one
// that is retried before it is reported.
constexpr const char* kNoOutput =
    "No audio output was detected for the selected meeting application. Check the selected meeting application and "
    "its speaker setting, then retry.";
constexpr const char* kVirtual =
    "In the meeting application, select physical headphones or speakers, not an aggregate or virtual output, then "
    "retry.";
constexpr const char* kUnreadable =
    "Cannot read the meeting application's audio output. Check its speaker setting and retry.";
constexpr const char* kMultiple =
    "The meeting application has multiple audio outputs. Select one physical speaker or headset in the meeting "
    "application, then retry.";
// The speaker's UID is missing from the listed outputs, or is listed only as virtual.
constexpr const char* kSpeakerGone =
    "The meeting application's speaker is unavailable. Check its speaker setting and retry.";
// The UID is found but does not settle the matter: its signature differs from the reading, or
// another output has the same name.
constexpr const char* kSpeakerNotUnique =
    "Cannot uniquely identify the meeting application's speaker. Check its speaker setting and retry.";
// Built-in and unclassified outputs need both ends to be the system defaults. The built-in speaker
// with "USB Mic" fails on the input, USB speakers with the default microphone fail on the output.
// Headphones and an active override are exempt.
constexpr const char* kEcho =
    "Echo protection requires the selected microphone and output to match Mac Sound settings. Confirm audio setup in "
    "Settings > Audio.";
constexpr const char* kNoVirtual = "Install the Bridge virtual microphone in Settings > Audio, then retry.";

struct BuildCase {
  const char* what;
  // Edits the case's own copy of the listing just before the build.
  std::function<void(DeviceListing&)> change;
  std::optional<std::string> mic;
  std::optional<std::string> override_uid;
  bool external;
  std::vector<ProcessOutput> outputs;
  std::string error;  // empty: the build succeeds with the class below
  // The class and the echo flag are compared only for cases without an error, so failing rows
  // leave them at their defaults.
  std::string reason{};
  bool aec = false;
};

// An empty std::function would throw when called, so cases without a change need a real function
// that does nothing.
void none(DeviceListing&) {}

TEST(RouteBuild, CaseTable) {
  // Some rows also fix the order of the checks. Speaker plus virtual microphone are two devices,
  // yet the virtual text is expected and not the one for multiple outputs. An override on the
  // built-in speaker is accepted but does not displace its class or turn off echo cancellation.
  const std::vector<BuildCase> cases = {
      {"default mic, built-in speaker", none, {}, {}, false, {speaker()}, "", "built-in-speaker", true},
      {"virtual default input is no candidate",
       [](DeviceListing& l) {
         // The default moves to the bridge's own input. The build must then fail and not fall back
         // to the built-in microphone, which is still connected but no longer the default.
         l.inputs[0].is_system_default = false;
         l.inputs[2].is_system_default = true;
       },
       {},
       {},
       false,
       {speaker()},
       kUnavailable},
      {"looks-virtual default input is no candidate",
       [](DeviceListing& l) { l.inputs[0].looks_virtual = true; },
       {},
       {},
       false,
       {speaker()},
       kUnavailable},
      {"unknown microphone name", none, "Nope", {}, false, {headset()}, kUnavailable},
      {"name is case-sensitive", none, "usb mic", {}, false, {headset()}, kUnavailable},
      {"two physical microphones share the name",
       [](DeviceListing& l) { l.inputs.push_back(dev("USB Mic", Direction::Input, "usbmic2")); },
       "USB Mic",
       {},
       false,
       {headset()},
       kNotUnique},
      {"a virtual namesake does not count",
       [](DeviceListing& l) {
         // Only physical inputs are counted for a name, so "USB Mic" still means the one device
         // and the build succeeds.
         auto v = dev("USB Mic", Direction::Input, "v");
         v.looks_virtual = true;
         l.inputs.push_back(v);
       },
       "USB Mic",
       {},
       false,
       {headset()},
       "",
       "confirmed-headphones",
       false},
      {"two default candidates",
       [](DeviceListing& l) { l.inputs[1].is_system_default = true; },
       {},
       {},
       false,
       {speaker()},
       kNotUnique},
      {"microphone without a route signature",
       [](DeviceListing& l) { l.inputs[1].route_signature.clear(); },
       "USB Mic",
       {},
       false,
       {headset()},
       kNotUnique},
      {"no meeting output", none, {}, {}, false, {}, kNoOutput},
      {"plays into the virtual microphone as well",
       none,
       {},
       {},
       false,
       {speaker(), ProcessOutput{"Orvenna Microphone", "x|sig", "OrvennaMicrophone_UID", false, false, false}},
       kVirtual},
      {"plays into an aggregate",
       none,
       {},
       {},
       false,
       {ProcessOutput{"Agg", "agg|sig", "agg", false, false, true}},
       kVirtual},
      {"unreadable meeting output",
       none,
       {},
       {},
       false,
       {ProcessOutput{"", "spk|sig", "", false, false, false}},
       kUnreadable},
      {"two devices", none, {}, {}, false, {speaker(), usb()}, kMultiple},
      {"two processes on one device", none, {}, {}, false, {speaker(), speaker()}, "", "built-in-speaker", true},
      {"speaker not listed",
       [](DeviceListing& l) { l.outputs.erase(l.outputs.begin()); },
       {},
       {},
       false,
       {speaker()},
       kSpeakerGone},
      {"speaker listed only as virtual",
       [](DeviceListing& l) { l.outputs[0].looks_virtual = true; },
       {},
       {},
       false,
       {speaker()},
       kSpeakerGone},
      {"speaker's route moved since the reading",
       [](DeviceListing& l) { l.outputs[0].route_signature = "spk|other"; },
       {},
       {},
       false,
       {speaker()},
       kSpeakerNotUnique},
      {"another output shares the speaker's name",
       [](DeviceListing& l) {
         // For outputs a virtual namesake does count, unlike for microphones above: the speaker's
         // UID matches one device, but its name now matches two and the build refuses.
         auto v = dev("Built-in Speakers", Direction::Output, "v");
         v.looks_virtual = true;
         l.outputs.push_back(v);
       },
       {},
       {},
       false,
       {speaker()},
       kSpeakerNotUnique},
      {"an input sharing the speaker's name does not count",
       [](DeviceListing& l) { l.inputs.push_back(dev("Built-in Speakers", Direction::Input, "in")); },
       {},
       {},
       false,
       {speaker()},
       "",
       "built-in-speaker",
       true},
      {"built-in speaker with a non-default microphone", none, "USB Mic", {}, false, {speaker()}, kEcho},
      {"headphones with a non-default microphone",
       none,
       "USB Mic",
       {},
       false,
       {headset()},
       "",
       "confirmed-headphones",
       false},
      {"override on USB speakers", none, "USB Mic", "usb", true, {usb()}, "", "external-processing-override", false},
      {"override set but external processing off",
       [](DeviceListing& l) { l.outputs[2].is_system_default = true; },
       {},
       "usb",
       false,
       {usb()},
       "",
       "unclassified-output",
       true},
      {"override on the built-in speaker", none, {}, "spk", true, {speaker()}, "", "built-in-speaker", true},
      {"unclassified output with non-defaults", none, {}, {}, false, {usb()}, kEcho},
      {"no virtual microphone", [](DeviceListing& l) { l.outputs.pop_back(); }, {}, {}, false, {speaker()}, kNoVirtual},
      {"virtual microphone without a UID",
       [](DeviceListing& l) { l.outputs.back().device_uid.clear(); },
       {},
       {},
       false,
       {speaker()},
       kNoVirtual},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh listing for every case, so that the change made by one row cannot leak into the
    // next.
    auto listing = world();
    c.change(listing);
    if (!c.error.empty()) {
      try {
        RouteSnapshot::build(listing, c.mic, c.override_uid, c.external, c.outputs);
        ADD_FAILURE() << "built";
      } catch (const OvError& e) {
        EXPECT_EQ(e.kind(), OvError::Kind::AudioDeviceFailed);
        EXPECT_EQ(e.payload(), c.error);
      }
      // A failing case has no snapshot to compare, so the checks below are for successful builds
      // only.
      continue;
    }
    const auto s = RouteSnapshot::build(listing, c.mic, c.override_uid, c.external, c.outputs);
    EXPECT_EQ(s.echo_reason, c.reason);
    EXPECT_EQ(s.aec, c.aec);
    // Following the default means that no microphone was named, even when the named one happens to
    // be the default.
    EXPECT_EQ(s.input_follows_default, !c.mic);
    // The override is kept as given even where it had no effect, as with external processing off.
    EXPECT_EQ(s.override_uid, c.override_uid);
    // This holds for the row with two processes on one device too, since identical neighbours
    // collapse into one entry.
    EXPECT_EQ(s.meeting_outputs.size(), 1U);
    EXPECT_EQ(s.virtual_uid, "OrvennaMicrophone_UID");
  }
}

TEST(RouteBuild, MeetingOutputsSortedByBytesAndDeduplicated) {
  // Equal UIDs and signatures pass the output check, so only the other fields tell these apart.
  auto a = headset();
  auto b = headset();
  // The name is not part of the sort key, so a and b count as equal when sorting and can only be
  // told apart afterwards.
  b.name = "Headset (2)";
  // The sort leaves b, a, a, b as it is. The two neighbouring a entries collapse, while the two b
  // entries are separated and both survive.
  std::vector<ProcessOutput> in{b, a, a, b};
  const auto s = RouteSnapshot::build(world(), std::nullopt, std::nullopt, false, in);
  // Stable: same signatures keep their order, and only neighbours equal in every field collapse.
  EXPECT_EQ(s.meeting_outputs, (std::vector<ProcessOutput>{b, a, b}));

  // UIDs are sorted before duplicates are removed, so the two "usb" entries become one although
  // another stands between them. Upper case sorts first by byte value, and "SPK" stays distinct
  // from "spk".
  std::vector<ProcessOutput> uids{usb(), speaker(), usb(), ProcessOutput{"", "", "SPK", false, false, false}};
  EXPECT_EQ(audio::route::sorted_unique_uids(uids), (std::vector<std::string>{"SPK", "spk", "usb"}));
}

// A scripted system: each reading takes the next listing and outputs; the last repeats.
struct Script {
  // Both lists need at least one entry: with none, size() - 1 wraps around and the clamped index
  // reads outside the vector.
  std::vector<DeviceListing> listings;
  std::vector<std::vector<ProcessOutput>> outputs;
  int reads = 0;
  // Requested waits are recorded and not carried out, so the retry tests take no real time.
  std::vector<std::chrono::milliseconds> sleeps{};
  // The readers capture this, so the script must outlive them and stay where it is while they are
  // in use.
  audio::route::RouteReaders readers() {
    // The listing reader does not advance the count. Listing and outputs of one attempt belong
    // together only if the listing is read first.
    return {[this] { return listings[std::min<std::size_t>(reads, listings.size() - 1)]; },
            [this](std::string_view bundle, bool log) {
              EXPECT_EQ(bundle, "com.example.meet");
              EXPECT_FALSE(log);
              // Reading the outputs completes an attempt and moves to the next one, so reads ends
              // up as the number of attempts.
              return outputs[std::min<std::size_t>(reads++, outputs.size() - 1)];
            },
            [this](std::chrono::milliseconds d) { sleeps.push_back(d); }};
  }
};

const std::string kNotReady1 = "post-open route not ready: empty meeting output; retry=1";
const std::string kNotReady2 = "post-open route not ready: empty meeting output; retry=2";

TEST(RouteSettle, SettlesOrFailsByTheComparedFields) {
  auto two_way = world();
  // The two equal readings collapse, so the starting route holds the speaker once.
  auto before = RouteSnapshot::build(two_way, std::nullopt, std::nullopt, false, {speaker(), speaker()});

  struct Case {
    const char* what;
    Script script;
    std::vector<std::string> log;
    bool settles;
  };
  // Only the name differs. Two entries remain in the new snapshot, but they share the UID "spk",
  // so the route settles: the comparison goes by device and not by record.
  auto renamed_spk = speaker();
  renamed_spk.name = "Speakers";
  auto moved = world();
  moved.outputs[2].is_system_default = true;
  moved.outputs[0].is_system_default = false;
  std::vector<Case> cases = {
      {"same route", {{world()}, {{speaker()}}}, {}, true},
      {"outputs in another order", {{world()}, {{renamed_spk, speaker()}}}, {}, true},
      {"late playing, second reading", {{world()}, {{}, {speaker()}}}, {kNotReady1}, true},
      {"late playing, third reading", {{world()}, {{}, {}, {speaker()}}}, {kNotReady1, kNotReady2}, true},
  };
  // Taken by reference because the readers write the sleeps into this very script, where they are
  // checked afterwards.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    diagnostics::testing::CaptureLog log;
    const auto after = RouteSnapshot::settle_startup(before, "com.example.meet", c.script.readers());
    EXPECT_EQ(after.output_uid, "spk");
    EXPECT_EQ(log.messages("audio"), c.log);
    // Each logged retry goes with one pause of 300 ms. A route that is ready at once neither logs
    // nor waits.
    EXPECT_EQ(c.script.sleeps, std::vector<std::chrono::milliseconds>(c.log.size(), std::chrono::milliseconds(300)));
  }
}

TEST(RouteSettle, NeverPlayingFailsWithTheNoOutputText) {
  auto before = RouteSnapshot::build(world(), std::nullopt, std::nullopt, false, {speaker()});
  Script script{{world()}, {{}}};
  diagnostics::testing::CaptureLog log;
  try {
    RouteSnapshot::settle_startup(before, "com.example.meet", script.readers());
    ADD_FAILURE();
  } catch (const audio::route::RouteChanged&) {
    // This handler stands before the general one so that a route change is reported as the wrong
    // failure and not judged by its text alone.
    ADD_FAILURE() << "a failed build is not a route change";
  } catch (const OvError& e) {
    EXPECT_EQ(e.payload(), kNoOutput);
  }
  // One first attempt and two retries. The third empty reading ends the wait with the build's own
  // error and adds no further log line.
  EXPECT_EQ(script.reads, 3);
  EXPECT_EQ(log.messages("audio"), (std::vector<std::string>{kNotReady1, kNotReady2}));
}

TEST(RouteSettle, EchoClassTextAloneSettles) {
  // Unclassified USB speakers set as the defaults, then reported as built-in: same UIDs, same aec.
  auto l = world();
  // With the USB speakers as default output and the built-in microphone still default input, the
  // unclassified output passes the echo rule and gets echo cancellation.
  l.outputs[0].is_system_default = false;
  l.outputs[2].is_system_default = true;
  auto before = RouteSnapshot::build(l, std::nullopt, std::nullopt, false, {usb()});
  ASSERT_EQ(before.echo_reason, "unclassified-output");
  auto later = l;
  // Only the listing changes; the reading from usb() still says it is not built-in. The new class
  // below thus comes from the listed device.
  later.outputs[2].is_built_in_speaker = true;
  Script script{{later}, {{usb()}}};
  const auto after = RouteSnapshot::settle_startup(before, "com.example.meet", script.readers());
  EXPECT_EQ(after.echo_reason, "built-in-speaker");
  EXPECT_TRUE(after.aec);
}

TEST(RouteSettle, MovedSpeakerFailsWithTheWarnLine) {
  // Headphones without echo cancellation, then the meeting moves to the built-in speakers.
  auto before = RouteSnapshot::build(world(), "USB Mic", std::nullopt, false, {headset()});
  auto l = world();
  // The USB microphone has to become the default, or the build on the built-in speaker would fail
  // with the echo text before any comparison of routes.
  l.inputs[0].is_system_default = false;
  l.inputs[1].is_system_default = true;
  Script script{{l}, {{speaker()}}};
  diagnostics::testing::CaptureLog log;
  try {
    RouteSnapshot::settle_startup(before, "com.example.meet", script.readers());
    ADD_FAILURE();
  } catch (const audio::route::RouteChanged& e) {
    EXPECT_EQ(e.payload(), audio::route::kRouteChangedText);
  }
  // The single line also shows that a readable but different route fails on the first reading,
  // without the retries given to an empty one.
  EXPECT_EQ(log.messages("audio"),
            (std::vector<std::string>{
                "post-open route changed: before_aec=false before_reason=confirmed-headphones after_aec=true "
                "after_reason=built-in-speaker same_input=true same_output=false same_virtual=true "
                "same_meeting=false"}));
}

}  // namespace
