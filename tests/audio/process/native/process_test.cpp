// The meeting application seen through the audio server: which process objects are its own, which
// devices they play to (the duplex rule, vanished processes), the output snapshot and start check,
// and the running-application list with its icons.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "audio/native/ov_audio.h"
#include "audio/native/process_routines.hpp"
#include "audio/process/native/process.hpp"
#include "diagnostics/capture_log.hpp"
#include "error/ov_error.hpp"
#include "platform/audio/processes.hpp"
#include "support/audio_world.hpp"

namespace {

namespace pa = platform::audio;
namespace ws = platform::workspace;
namespace hal = pa::hal;
using audio::process::ProcessOutput;

// The same identifier is spelled out in the log line that PreflightLogLine expects, so a new value
// here has to be repeated there.
constexpr const char* kMeet = "com.example.meet";

// Four bytes for each of 2 x 2 pixels make the 16 in the buffer. The list test clears drawable on
// a copy to get an icon that cannot be drawn.
ws::Icon red_icon() { return {2, 2, std::vector<std::uint8_t>(16, 0), true}; }

// One world: the meeting application (pid 200) with its helpers, unrelated processes, the speaker,
// a headset and the virtual microphone.
class MeetingWorld : public ::testing::Test {
 protected:
  // The application registry lives outside the world object, so it is emptied first; entries from
  // an earlier test would otherwise take part in the selection.
  MeetingWorld() : world(test_support::checked_world()) {
    ws::reset_applications();
    ws::add_application({200, kMeet, "Meet", ws::ActivationPolicy::Regular, "/Applications/Meet.app", red_icon()});
    // The application is running but has no audio object until a test calls process(200, ...).
    // That gap lets a test tell "running but silent", an empty snapshot, from "not running", an
    // error.
    ws::add_process({200, 1, "/Applications/Meet.app/Contents/MacOS/Meet"});
    speaker = world.add_device(pa::presets::builtin_speaker());
    headset = world.add_device(pa::presets::usb_headset());
    vmic = world.add_device(pa::presets::virtual_microphone());
  }
  ~MeetingWorld() override { ws::reset_applications(); }

  // Registers the process twice: the workspace gets its parent and path, which decide whether it
  // belongs to the application, and the audio world gets its bundle and devices. The returned
  // object ID is what later calls use to change outputs, fail reads or end the process.
  hal::ObjectID process(std::int32_t pid, std::int32_t parent, std::string exe, std::string bundle,
                        std::vector<hal::ObjectID> outputs, std::vector<hal::ObjectID> inputs = {}) {
    ws::add_process({pid, parent, std::move(exe)});
    return pa::add_audio_process(world, {pid, std::move(bundle), std::move(outputs), std::move(inputs), std::nullopt});
  }

  // The raw snapshot, or the error text prefixed with "error: ".
  std::string snapshot(const char* bundle = kMeet) {
    std::array<char, 512> error{};
    // The returned text is owned by the caller, so it is copied and then released with free. A
    // null result means failure, and only then is the error buffer read.
    char* raw = ov_process_output_snapshot(bundle, error.data(), error.size());
    if (raw == nullptr) return std::string("error: ") + error.data();
    std::string text(raw);
    std::free(raw);
    return text;
  }

  std::vector<std::string> snapshot_uids(const char* bundle = kMeet) {
    std::vector<std::string> uids;
    for (auto& o : audio::process::native::read_output_snapshot(bundle, false)) uids.push_back(o.device_uid);
    return uids;
  }

  pa::World world;
  hal::ObjectID speaker = 0, headset = 0, vmic = 0;
};

TEST_F(MeetingWorld, OwnIdentifierFailsBeforeAnyRead) {
  process(200, 1, "/Applications/Meet.app/Contents/MacOS/Meet", kMeet, {speaker});
  // The counters are sampled after the setup and compared after the call, so only reads made by
  // the snapshot itself could change them. The refusal of the own identifier must therefore come
  // before the process list is fetched.
  const int lists = world.get_count(hal::sel::kProcessObjectList);
  const int pids = world.get_count(hal::sel::kProcessPID);
  EXPECT_EQ(snapshot("com.orvenna.app"), "error: Select your meeting application, not Orvenna itself.");
  EXPECT_EQ(world.get_count(hal::sel::kProcessObjectList), lists);
  EXPECT_EQ(world.get_count(hal::sel::kProcessPID), pids);
  EXPECT_EQ(snapshot("com.example.absent"), "error: Open the selected meeting application, then start again.");
}

TEST_F(MeetingWorld, SelectsTheApplicationsOwnProcesses) {
  // Helper inside the bundle; a child eleven generations down; one twelve down; a namesake elsewhere;
  // this program's own process, even if it claims the bundle.
  process(210, 1, "/Applications/Meet.app/Contents/Frameworks/Helper", "", {headset});
  std::int32_t parent = 200;
  // Pids 300 to 309 are generations 1 to 10 below 200. They exist only in the workspace, so they
  // link the ancestry without being selectable: 310 is then generation 11 and accepted, 401 is
  // generation 12 and too deep.
  for (std::int32_t pid = 300; pid < 310; ++pid) {
    ws::add_process({pid, parent, "/usr/bin/sh"});
    parent = pid;
  }
  process(310, 309, "/usr/bin/renderer", "", {speaker});
  process(401, 310, "/usr/bin/deeper", "", {vmic});
  // The three processes that must be rejected, 401, 500 and 100, all play to the virtual
  // microphone. If one slipped through, its UID would appear as a third entry in the snapshot.
  process(500, 1, "/Other/Meet.app/Contents/MacOS/Meet", "com.other", {vmic});
  process(100, 1, "/Applications/Orvenna", kMeet, {vmic});

  auto selected = audio::native::selected_processes(kMeet, std::nullopt, false);
  // The string alternative holds the error text. The assertion stops the test here, because the
  // std::get below would throw on it.
  ASSERT_TRUE(std::holds_alternative<std::vector<hal::ObjectID>>(selected)) << std::get<std::string>(selected);
  EXPECT_EQ(std::get<std::vector<hal::ObjectID>>(selected).size(), 2U);
  // The headset comes first because process 210 was added before 310; neither the order of the
  // devices nor that of the UIDs would give this result.
  EXPECT_EQ(snapshot_uids(), (std::vector<std::string>{"USBHeadset_UID", "BuiltInSpeakerDevice"}));
}

TEST_F(MeetingWorld, SnapshotAndStartCheckCases) {
  const std::string no_output =
      "No audio output was detected for the selected meeting application. Check the selected meeting application "
      "and its speaker setting, then retry.";
  std::array<char, 512> error{};
  // Running without an audio process: an empty snapshot, and the start check refuses.
  EXPECT_EQ(snapshot(), "[]");
  EXPECT_FALSE(ov_process_validate_output(kMeet, "Built-in Speakers", error.data(), error.size()));
  EXPECT_EQ(error.data(), no_output);

  // A process that plays nowhere yet is selected and adds no device.
  auto main = process(200, 1, "/Applications/Meet.app/Contents/MacOS/Meet", kMeet, {});
  EXPECT_EQ(snapshot(), "[]");
  // One selected audio process is enough to pass, even with no output device yet. The same call
  // failed above only because no audio process existed.
  EXPECT_TRUE(ov_process_validate_output(kMeet, "Built-in Speakers", error.data(), error.size()));

  // Records from the virtual microphone and plays to it and the speaker: only the speaker counts,
  // and a second process on the speaker shares the record, which keeps the flag.
  pa::set_process_outputs(world, main, {speaker, vmic});
  // Recording from the device it also plays to makes the virtual microphone a duplex device for
  // this process, and that is what removes it from the outputs.
  pa::add_recording_client(world, main, vmic);
  // The path is outside the bundle, so this process is selected through its parent 200 alone.
  process(210, 200, "/x", "", {speaker});
  auto rows = nlohmann::json::parse(snapshot());
  // Two processes on the speaker give one row, since rows are merged by device. The second process
  // omitted nothing, yet the merged row still reports the omission of the first.
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0]["deviceUid"], "BuiltInSpeakerDevice");
  EXPECT_EQ(rows[0]["duplexInputOmitted"], true);
  EXPECT_EQ(rows[0]["isBuiltInSpeaker"], true);

  // A process of it on the headset fails the named-output check.
  process(220, 200, "/y", "", {headset});
  EXPECT_FALSE(ov_process_validate_output(kMeet, "Built-in Speakers", error.data(), error.size()));
  EXPECT_EQ(std::string(error.data()),
            "Echo cancellation requires the meeting application and Orvenna to use the system default speakers or "
            "headphones. Change the meeting speaker to the same output as Orvenna.");
}

TEST_F(MeetingWorld, PlayingOnlyIntoTheVirtualMicrophoneKeepsIt) {
  // The device is both input and output here as well, but dropping it would leave no output at
  // all. It stays in the snapshot, so the route check can still see and refuse it.
  auto main = process(200, 1, "/Applications/Meet.app/Contents/MacOS/Meet", kMeet, {vmic}, {vmic});
  (void)main;
  EXPECT_EQ(snapshot_uids(), (std::vector<std::string>{"OrvennaMicrophone_UID"}));
}

TEST_F(MeetingWorld, VanishedProcessesAreSkippedAndUnreadableListsFail) {
  process(200, 1, "/Applications/Meet.app/Contents/MacOS/Meet", kMeet, {speaker});
  // Both vanishing processes play to the headset and the surviving one to the speaker, so a
  // headset UID in the result would show that one of them was not skipped.
  auto gone = process(210, 200, "/a", "", {headset});
  auto stale = process(220, 200, "/b", "", {headset});
  // One exits between the list and its device read; the other's process is gone but its object
  // is still listed and unreadable.
  world.before_get({gone, hal::sel::kProcessDevices},
                   [&] { pa::exit_audio_process(world, gone, pa::ProcessExit::RemoveObject); });
  pa::exit_audio_process(world, stale, pa::ProcessExit::LeaveStale);
  world.fail_get({stale, hal::sel::kProcessDevices}, hal::status::kUnspecified);
  EXPECT_EQ(snapshot_uids(), (std::vector<std::string>{"BuiltInSpeakerDevice"}));

  // A living process whose list cannot be read is an error.
  auto broken = process(230, 200, "/c", "", {headset});
  // This is the same status that the stale object returned and was skipped for. The difference is
  // that pid 230 is still alive, so its outputs are unknown and leaving them out could hide a
  // device.
  world.fail_get({broken, hal::sel::kProcessDevices}, hal::status::kUnspecified);
  EXPECT_EQ(snapshot(),
            "error: Cannot read the meeting application's audio output. Check its speaker setting and retry.");
  try {
    audio::process::native::read_output_snapshot(kMeet, false);
    ADD_FAILURE();
  } catch (const OvError& e) {
    EXPECT_EQ(e.payload(), "Cannot read the meeting application's audio output. Check its speaker setting and retry.");
  }
}

TEST_F(MeetingWorld, PreflightLogLine) {
  process(200, 1, "/Applications/Meet.app/Contents/MacOS/Meet", kMeet, {speaker});
  diagnostics::testing::CaptureLog log;
  const auto outputs = audio::process::native::read_output_snapshot(kMeet, true);
  ASSERT_EQ(outputs.size(), 1U);
  // The snapshot call inside the expected text must not log either. The final count of one covers
  // both that call and the read with logging off.
  EXPECT_EQ(log.messages("audio"),
            (std::vector<std::string>{"route preflight: meeting_app=com.example.meet outputs=" + snapshot()}));
  audio::process::native::read_output_snapshot(kMeet, false);
  EXPECT_EQ(log.messages("audio").size(), 1U);
}

// What a process plays reaches its devices' mix from the start of their IO, and stops when it exits.
TEST(ProcessAudio, PlaysIntoEachOutputDeviceUntilItExits) {
  auto options = test_support::checked_world();
  // In stepped mode the IO advances only through step_io, which makes the frame counts below
  // exact: 512 frames a step, so 1024 for two steps on the speaker and 512 for one on the headset.
  options.io = pa::IOMode::Stepped;
  pa::World world(options);
  ws::reset_applications();
  const auto speaker = world.add_device(pa::presets::builtin_speaker());
  const auto headset = world.add_device(pa::presets::usb_headset());
  world.record_output(speaker);
  world.record_output(headset);
  ws::add_process({7, 1, "/p"});
  const auto p = pa::add_audio_process(world, {7, "com.p", {speaker, headset}, {}, pa::Source::constant(0.25f)});
  world.step_io(speaker, 2);
  world.step_io(headset, 1);
  pa::exit_audio_process(world, p, pa::ProcessExit::RemoveObject);
  EXPECT_FALSE(world.io_running(speaker));
  for (auto [device, frames] : {std::pair{speaker, 1024U}, std::pair{headset, 512U}}) {
    const auto rec = world.output_recording(device);
    ASSERT_EQ(rec.frames(), frames);
    // A count equal to the frame total means that the very first frame already carried the sound.
    // Exact comparison works because 0.25 has an exact binary form.
    for (const auto& channel : rec.samples) EXPECT_EQ(std::count(channel.begin(), channel.end(), 0.25f), frames);
  }
}

TEST(OutputSnapshotParse, StrictReading) {
  const std::string row =
      R"({"name":"S","routeSignature":"r","deviceUid":"u","isBuiltInSpeaker":true,"isHeadphones":false,)"
      R"("looksVirtual":false,"duplexInputOmitted":true,"extra":1})";
  // Unknown keys such as "extra" are ignored, and duplexInputOmitted has no counterpart in the
  // parsed record, whose last three values are built-in, headphones and virtual.
  EXPECT_EQ(audio::process::native::parse_output_snapshot("[" + row + "]"),
            (std::vector<ProcessOutput>{{"S", "r", "u", true, false, false}}));
  // In turn: a repeated key, missing fields, an object instead of an array, an element that is no
  // object, and cut-off text.
  for (const std::string& bad : {std::string(R"([{"name":"S","name":"T"}])"), std::string(R"([{"name":"S"}])"),
                                 std::string("{}"), std::string("[1]"), std::string("[")}) {
    SCOPED_TRACE(bad);
    try {
      audio::process::native::parse_output_snapshot(bad);
      ADD_FAILURE();
    } catch (const OvError& e) {
      EXPECT_EQ(e.payload().rfind("Meeting output snapshot: ", 0), 0U) << e.payload();
    }
  }
}

TEST(ApplicationList, FiltersSortsAndDrawsIconsOnce) {
  pa::World world(test_support::checked_world());
  ws::reset_applications();
  ws::Icon broken = red_icon();
  broken.drawable = false;
  ws::add_application({10, "com.g", "gamma", ws::ActivationPolicy::Regular, "/g", broken});
  ws::add_application({11, "com.b", "Beta", ws::ActivationPolicy::Regular, "/b", red_icon()});
  ws::add_application({12, "com.a", "alpha", ws::ActivationPolicy::Regular, "/a", std::nullopt});
  ws::add_application({13, "com.agent", "agent", ws::ActivationPolicy::Accessory, "/x", std::nullopt});
  ws::add_application({14, std::nullopt, "nobundle", ws::ActivationPolicy::Regular, "/y", std::nullopt});
  ws::add_application({15, "com.orvenna.app", "Orvenna", ws::ActivationPolicy::Regular, "/o", std::nullopt});
  // An application without a name is kept and listed under its bundle identifier. The three
  // entries above are dropped: one is an accessory, one has no bundle identifier and one is this
  // program.
  ws::add_application({16, "com.unnamed", std::nullopt, ws::ActivationPolicy::Regular, "/u", std::nullopt});
  // The literal is split because a hex escape takes every hex digit that follows, and the "c" of
  // "cole" is one. Joined, it would no longer mean the byte 0x89.
  ws::add_application({17, "com.e2",
                       "\xC3\x89"
                       "cole",
                       ws::ActivationPolicy::Regular, "/e2", std::nullopt});
  ws::add_application({18, "com.e1",
                       "\xC3\xA9"
                       "cole",
                       ws::ActivationPolicy::Regular, "/e1", std::nullopt});

  // The counter runs for the whole program, so only its growth is compared. It rises by one, for
  // Beta: gamma's icon cannot be drawn, and the second listing reuses the first drawing.
  const int drawn = audio::native::icons_drawn();
  const auto apps = audio::process::native::list_applications();
  std::vector<std::string> names;
  for (auto& a : apps) names.push_back(a.name);
  // Names equal but for case keep the workspace's order.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "com.unnamed", "gamma",
                                             "\xC3\x89"
                                             "cole",
                                             "\xC3\xA9"
                                             "cole"}));
  EXPECT_FALSE(apps[0].icon.has_value());
  ASSERT_TRUE(apps[1].icon.has_value());
  EXPECT_EQ(apps[1].icon->rfind("data:image/png;base64,iVBORw0KGgo", 0), 0U);
  EXPECT_FALSE(apps[3].icon.has_value());
  EXPECT_EQ(audio::native::icons_drawn(), drawn + 1);
  EXPECT_EQ(audio::process::native::list_applications(), apps);
  EXPECT_EQ(audio::native::icons_drawn(), drawn + 1);
  ws::reset_applications();
}

TEST(ApplicationList, PngHoldsTheRowsAndValidChecksums) {
  std::vector<std::uint8_t> rgba(3 * 2 * 4);
  // The 24 values run from 0 to 161 without wrapping, so every byte is different and a swapped row
  // or channel would be noticed.
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 7);
  const auto png = audio::native::encode_png_rgba(3, 2, rgba);
  // Signature 8, the whole IHDR chunk 25, and 12 bytes of framing each for IDAT and IEND. A longer
  // result keeps the fixed offsets read below in range.
  ASSERT_GT(png.size(), 8U + 25 + 12 + 12);
  auto u32 = [&](std::size_t at) {
    return std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 | std::uint32_t{png[at + 2]} << 8 |
           png[at + 3];
  };
  // Walk the chunks: each CRC covers its type and data.
  std::vector<std::string> types;
  std::vector<std::uint8_t> idat;
  for (std::size_t at = 8; at < png.size();) {
    const auto len = u32(at);
    types.emplace_back(png.begin() + static_cast<std::ptrdiff_t>(at + 4),
                       png.begin() + static_cast<std::ptrdiff_t>(at + 8));
    EXPECT_EQ(u32(at + 8 + len), crc32(0, png.data() + at + 4, len + 4));
    if (types.back() == "IDAT")
      idat.assign(png.begin() + static_cast<std::ptrdiff_t>(at + 8),
                  png.begin() + static_cast<std::ptrdiff_t>(at + 8 + len));
    // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, hence 12 plus the data
    // length.
    at += 12 + len;
  }
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  // The first chunk starts at 8 and its data at 16, where IHDR holds the width and then the
  // height.
  EXPECT_EQ(u32(16), 3U);
  EXPECT_EQ(u32(20), 2U);
  // Each row is one filter byte followed by 3 x 4 pixel bytes, 26 bytes in all. The second row
  // therefore has its filter byte at 13 and its pixels from 14.
  std::vector<std::uint8_t> raw(2 * (1 + 12));
  // On entry the size is the room in the buffer, and on return the number of bytes written, which
  // must match exactly.
  uLongf size = raw.size();
  ASSERT_EQ(uncompress(raw.data(), &size, idat.data(), static_cast<uLong>(idat.size())), Z_OK);
  ASSERT_EQ(size, raw.size());
  EXPECT_EQ(raw[0], 0);
  EXPECT_TRUE(std::equal(rgba.begin(), rgba.begin() + 12, raw.begin() + 1));
  EXPECT_TRUE(std::equal(rgba.begin() + 12, rgba.end(), raw.begin() + 14));
}

}  // namespace
