/*
 * Loads scenario texts into a simulated audio World and checks the devices, defaults, applications
 * and microphone state that come out, or the error that refuses them. A test creates a World,
 * passes JSON to load_scenario, then looks at the result through the World, the hal calls and the
 * workspace functions. Reading a scenario from disk is a separate step, tested through
 * read_scenario_file without a World. The workspace's applications are not reached through the
 * World, so tests that load them call reset_applications. The last test drives the microphone
 * prompt directly, with no scenario.
 */
#include <sys/stat.h>

#include <filesystem>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/audio/processes.hpp"
#include "platform/audio/scenario.hpp"
#include "platform/audio/world.hpp"
#include "support/audio_world.hpp"
#include "support/temp_dir.hpp"
#include "platform/workspace/applications.hpp"

using namespace platform::audio;

namespace {

TEST(Scenario, ShippedDefaultHasTheFourDevicesAndItsDefaults) {
  World w(test_support::checked_world());
  load_scenario(w, default_scenario());
  // The count is asserted before the lookups by UID, so a device missing from the scenario shows
  // up here first.
  ASSERT_EQ(w.devices().size(), 4u);
  EXPECT_EQ(w.default_device(true), w.device_by_uid("BuiltInMicrophoneDevice"));
  EXPECT_EQ(w.default_device(false), w.device_by_uid("BuiltInSpeakerDevice"));
  auto vmic = w.device_by_uid("OrvennaMicrophone_UID");
  ASSERT_NE(vmic, hal::kUnknownObject);
  // A loopback device has a stream in each direction: one side plays into it and the other records
  // from it.
  EXPECT_TRUE(w.is_loopback(vmic));
  EXPECT_EQ(w.streams(vmic, hal::scope::kInput).size(), 1u);
  EXPECT_EQ(w.streams(vmic, hal::scope::kOutput).size(), 1u);
  std::uint32_t term = 0;
  auto headset = w.device_by_uid("USBHeadset_UID");
  ASSERT_EQ(hal::get_u32(w.streams(headset, hal::scope::kOutput).at(0), {hal::sel::kTerminalType}, term), 0);
  EXPECT_EQ(term, hal::terminal::kUsbHeadset);

  // The meeting application: one audio process playing to the speakers and recording from the
  // virtual microphone, whose pid the workspace knows as a child of the application.
  auto apps = platform::workspace::running_applications();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].bundle_id, "com.example.meeting");
  std::vector<hal::ObjectID> processes;
  ASSERT_EQ(hal::get_list(hal::kSystemObject, {hal::sel::kProcessObjectList}, processes), 0);
  ASSERT_EQ(processes.size(), 1u);
  std::vector<hal::ObjectID> outputs, inputs;
  // The same property is read in both scopes: output gives the devices the process plays to, input
  // those it records from. Mixing up the scopes would swap the speakers and the virtual
  // microphone.
  ASSERT_EQ(hal::get_list(processes[0], {hal::sel::kProcessDevices, hal::scope::kOutput}, outputs), 0);
  ASSERT_EQ(hal::get_list(processes[0], {hal::sel::kProcessDevices, hal::scope::kInput}, inputs), 0);
  EXPECT_EQ(outputs, std::vector<hal::ObjectID>{w.device_by_uid("BuiltInSpeakerDevice")});
  EXPECT_EQ(inputs, std::vector<hal::ObjectID>{vmic});
  std::uint32_t pid = 0;
  ASSERT_EQ(hal::get_u32(processes[0], {hal::sel::kProcessPID}, pid), 0);
  // The hal hands the pid over as an unsigned 32-bit value while the workspace uses a signed one,
  // hence the cast. The audio process has a pid of its own, and only its parent is the
  // application.
  EXPECT_EQ(platform::workspace::process_info(static_cast<std::int32_t>(pid))->parent, apps[0].pid);
  // The list of applications is reached through free functions and not through w, so it is cleared
  // by hand before another test counts it.
  platform::workspace::reset_applications();
}

// The shipped meeting application speaks into the built-in speakers once its WAV is beside the
// program's plug-in folder, and plays nothing when it is not there.
TEST(Scenario, ShippedMeetingApplicationPlaysItsSpeechWhenTheFileIsThere) {
  test_support::TempDir program;
  std::filesystem::create_directories(program.path() / "plugins");
  std::filesystem::create_directories(program.path() / "scenarios");
  std::filesystem::copy_file(OV_MEETING_SPEECH, program.path() / "scenarios" / "meeting-speech.wav");
  // Returns the loudest absolute sample of the speakers' first channel, or -1 when loading the
  // scenario did not start their IO. A peak cannot be negative, so -1 stays distinct from a
  // speaker that runs but is silent. The World ends with each call, which the second call needs
  // because two cannot exist at once.
  const auto speaker_peak = [&](const std::filesystem::path& folder) {
    auto options = test_support::checked_world();
    // In stepped mode the sound advances by step_io, so the test covers about five seconds of
    // audio without waiting for them.
    options.io = IOMode::Stepped;
    World w(options);
    platform::workspace::reset_applications();
    load_scenario(w, default_scenario(), folder);
    const auto speaker = w.device_by_uid("BuiltInSpeakerDevice");
    if (!w.io_running(speaker)) return -1.0f;
    // Recording is switched on before the steps so that their output is kept.
    w.record_output(speaker);
    // With cycles of 512 frames at 48 kHz, 94 * 5 = 470 cycles are 240,640 frames, or 5.01 s.
    w.step_io(speaker, 94 * 5);  // about 5 s
    const auto emitted = w.output_recording(speaker);
    float peak = 0;
    for (float v : emitted.samples.at(0)) peak = std::max(peak, std::abs(v));
    platform::workspace::reset_applications();
    return peak;
  };
  // The folder passed is "plugins", while the WAV lies in its sibling "scenarios", so the loader
  // has to look beside the folder it is given and not inside it.
  EXPECT_GT(speaker_peak(program.path() / "plugins"), 0.1f);
  test_support::TempDir empty;
  // Exact comparison of floats is fine here, because -1 is returned as a literal and not computed.
  EXPECT_EQ(speaker_peak(empty.path()), -1.0f);
}

// Every refusal must be a std::runtime_error that starts with "scenario: " and contains the row's
// reason. The reason is matched as a part of the message, so a row can pin just the key or the
// path, such as "applications[0].processes[0].source: cannot read".
TEST(Scenario, FaultyFilesAreRefusedWithTheReason) {
  struct Case {
    const char* json;
    const char* reason;
  };
  // Most rows hold one mistake in otherwise acceptable JSON, so that an earlier check does not
  // hide the one meant. In the row with UID "V", for instance, the device is complete and only the
  // default points nowhere.
  const Case cases[] = {
      {R"({"devices": [)", "parse"},
      {R"({"device": []})", "unknown key \"device\""},
      {R"({"devices": [{"name": "A", "transprt": "usb "}]})", "unknown key \"transprt\""},
      {R"({"devices": [{"name": "A", "transport": "usb"}]})", "not a four-character code"},
      {R"({"devices": [{"uid": "A"}]})", "\"name\" is required"},
      {R"({"devices": [{"name": "A", "streams": [{"direction": "up"}]}]})", "\"direction\""},
      {R"({"devices": [{"name": "A", "uid": "U"}, {"name": "B", "uid": "U"}]})", "appears twice"},
      {R"({"devices": [{"name": "A", "uid": "U"}], "defaults": {"output": "V"}})", "no device has the UID \"V\""},
      {R"({"devices": [{"name": "A", "uid": "U", "streams": [{"direction": "input"}]}], "defaults": {"output": "U"}})",
       "has no output streams"},
      {R"({"microphone": {"status": "granted"}})", "microphone.status"},
      {R"({"microphone": {"promptAnswer": true}})", "microphone.promptAnswer"},
      {R"({"microphone": {"state": "denied"}})", "unknown key \"state\""},
      // Wrong value types name the key, never the JSON library's own message.
      {R"({"devices": [{"name": "A", "streams": [{"direction": 1}]}]})",
       "streams[0]: \"direction\" must be \"input\" or \"output\""},
      {R"({"devices": [{"name": "A", "streams": [{"direction": null}]}]})", "\"direction\" must be"},
      {R"({"devices": [{"name": 7}]})", "\"name\" must be a text or null"},
      {R"({"devices": [{"name": "A", "hidden": "yes"}]})", "\"hidden\" must be true or false"},
      // A key given twice would silently keep only the last value.
      {R"({"devices": [], "devices": [{"name": "A"}]})", "key \"devices\" appears twice"},
      {R"({"devices": [{"name": "A", "uid": "U", "name": "B"}]})", "key \"name\" appears twice"},
      {R"({"defaults": {"input": "U", "input": "V"}})", "key \"input\" appears twice"},
      {R"({"applications": [{"bundleId": "b", "pid": 0}]})", "applications[0]: \"pid\" must be a process id"},
      {R"({"applications": [{"bundleId": "b", "pid": 5, "processes": [{"pid": 6, "source": {"wav": "none.wav"}}]}]})",
       "applications[0].processes[0].source: cannot read"},
      {R"({"devices": [{"name": "m", "source": {"sine": {"frequency": 1}, "optional": true}}]})",
       "devices[0].source: give one of"},
      {R"({"applications": [{"bundleId": "b", "pid": 5, "policy": "agent"}]})", "\"policy\" must be"},
      {R"({"applications": [{"bundleId": "b", "pid": 5, "processes": [{"pid": 6, "outputs": ["X"]}]}]})",
       "applications[0].processes[0]: no device has the UID \"X\""},
  };
  // A hundred thousand nested arrays would exhaust the stack of a parser that recurses without a
  // limit. The text is well formed, so only the depth rule can refuse it.
  std::string deep = R"({"description": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Case stores a bare pointer, so deep must stay alive and unchanged until the loop ends. The
  // text is built at run time, which is why this row is added separately.
  all.push_back({deep.c_str(), "parse: nested deeper than 32 levels"});
  for (const auto& c : all) {
    World w(test_support::checked_world());
    try {
      load_scenario(w, c.json);
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const std::runtime_error& e) {
      // rfind with position 0 can match only at the start, so a result of 0 means the message
      // begins with the prefix.
      EXPECT_EQ(std::string(e.what()).rfind("scenario: ", 0), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "escaped as " << e.what();
    }
  }
  // Some rows describe applications before the part that is refused, so the list is cleared in
  // case any were registered.
  platform::workspace::reset_applications();
}

// Without "defaults" a world still has a default of each direction, as a real system does: the
// first device that shows, lives and has streams of that direction.
TEST(Scenario, MissingDefaultsAreElected) {
  // The order matters: the hidden and the dead microphone stand before the usable one, so choosing
  // simply the first input would give "HM". The headset comes last with both directions, so it is
  // elected for neither.
  const char* devices = R"([
      {"name": "Hidden Mic", "uid": "HM", "hidden": true, "streams": [{"direction": "input"}]},
      {"name": "Dead Mic", "uid": "DM", "alive": false, "streams": [{"direction": "input"}]},
      {"name": "Speaker", "uid": "S", "streams": [{"direction": "output"}]},
      {"name": "Mic", "uid": "M", "streams": [{"direction": "input"}]},
      {"name": "Headset", "uid": "H", "streams": [{"direction": "input"}, {"direction": "output"}]}])";
  {
    World w(test_support::checked_world());
    load_scenario(w, std::string(R"({"devices": )") + devices + "}");
    EXPECT_EQ(w.default_device(true), w.device_by_uid("M"));
    EXPECT_EQ(w.default_device(false), w.device_by_uid("S"));
  }
  {
    // Naming just the output must not switch off the election for input: "H" is taken as given,
    // while "M" is still elected. The braces end the previous World before this one is created.
    World w(test_support::checked_world());
    load_scenario(w, std::string(R"({"devices": )") + devices + R"(, "defaults": {"output": "H"}})");
    EXPECT_EQ(w.default_device(true), w.device_by_uid("M"));
    EXPECT_EQ(w.default_device(false), w.device_by_uid("H"));
  }
  World w(test_support::checked_world());
  load_scenario(w, R"({"devices": [{"name": "Speaker", "uid": "S", "streams": [{"direction": "output"}]}]})");
  EXPECT_EQ(w.default_device(true), hal::kUnknownObject) << "no input device, no input default";
}

// What is given as a scenario file must be one, and of a scenario's size: a folder, a device such
// as /dev/zero (read until memory runs out), a FIFO (read forever) or a huge file are refused.
TEST(Scenario, FilesThatAreNotScenarioFilesAreRefused) {
  test_support::TempDir temp{"ov-scenario"};
  const auto fifo = temp.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto huge = temp.path() / "huge.json";
  // resize_file needs an existing file, so an empty one is created first. It is then extended to
  // one byte over the limit, the smallest size that must be refused, without writing the content
  // out.
  std::ofstream(huge).close();
  std::filesystem::resize_file(huge, kMaxScenarioBytes + 1);
  const auto fits = temp.path() / "fits.json";
  std::ofstream(fits) << R"({"devices": []})";

  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {temp.path().string(), "scenario: " + temp.path().string() + " is a folder, not a scenario file"},
      {"/dev/zero", "scenario: /dev/zero is not a regular file"},
      {fifo.string(), "scenario: " + fifo.string() + " is not a regular file"},
      {huge.string(), "scenario: " + huge.string() + " is larger than 4 MiB"},
      {(temp.path() / "absent.json").string(), "scenario: cannot open " + (temp.path() / "absent.json").string()},
  };
  // No World is needed, since only reading is tested. If a check were missing, the row for the
  // FIFO would hang instead of failing, because opening one for reading waits for a writer.
  for (const auto& c : cases) {
    try {
      read_scenario_file(c.path);
      ADD_FAILURE() << "read: " << c.path;
    } catch (const std::runtime_error& e) {
      // Compares only the beginning, so a message may go on after the expected text, for example
      // with the system's reason after "cannot open".
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
  }
  // The text comes back unchanged, byte for byte; parsing is left to load_scenario.
  EXPECT_EQ(read_scenario_file(fits.string()), R"({"devices": []})");
}

TEST(Scenario, NamelessAndNumericCodes) {
  World w(test_support::checked_world());
  // A null name is accepted, whereas leaving "name" out is refused in the table of faulty files.
  // Transport and terminal are given as plain numbers here instead of texts.
  load_scenario(w, R"({"devices": [{"name": null, "uid": "N", "transport": 0,
      "streams": [{"direction": "output", "terminal": 770, "channels": 2}]}]})");
  auto id = w.device_by_uid("N");
  // Starts with a value, so the check below fails if the read reports success but leaves the
  // variable untouched.
  std::optional<std::string> name = "x";
  EXPECT_EQ(hal::get_string(id, {hal::sel::kName}, name), 0);
  EXPECT_FALSE(name.has_value());
}

TEST(Scenario, MicrophoneAuthorizationAndPromptAnswer) {
  World w(test_support::checked_world());
  EXPECT_EQ(w.privacy().microphone_status(), mic_status::kNotDetermined);
  load_scenario(w, R"({"microphone": {"status": "restricted", "promptAnswer": "deny"}})");
  EXPECT_EQ(w.privacy().microphone_status(), mic_status::kRestricted);

  // The shipped world is undecided and grants when asked.
  w.privacy().set_microphone_status(mic_status::kNotDetermined);
  // Loads a second scenario into the same World. It gives no status, so the undecided one set
  // above stays, and the request below really is asked.
  load_scenario(w, R"({"microphone": {"promptAnswer": "grant"}})");
  bool granted = false;
  w.privacy().request_microphone_access([&](bool g) { granted = g; });
  // The callback has already run when the request returns, because the scenario supplied the
  // answer in advance.
  EXPECT_TRUE(granted);
  EXPECT_EQ(w.privacy().microphone_status(), mic_status::kAuthorized);
}

// With no answer prepared, requests queue up: two requests make two open prompts, and a single
// answer_prompts call settles both, each through its own callback.
TEST(Privacy, UnansweredPromptWaitsAndADecidedStatusIsNotAskedAgain) {
  World w(test_support::checked_world());
  auto& p = w.privacy();
  std::vector<bool> answers;
  p.request_microphone_access([&](bool g) { answers.push_back(g); });
  p.request_microphone_access([&](bool g) { answers.push_back(g); });
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(p.prompts_open(), 2u);
  p.answer_prompts(false);
  EXPECT_EQ(answers, (std::vector<bool>{false, false}));
  EXPECT_EQ(p.microphone_status(), mic_status::kDenied);
  // Denied is final: the next request answers at once without a prompt.
  p.request_microphone_access([&](bool g) { answers.push_back(g); });
  EXPECT_EQ(answers.size(), 3u);
  // The number shown is a running total and stays at 2, while the number open falls back to 0. A
  // third prompt would have raised the total.
  EXPECT_EQ(p.prompts_shown(), 2);
  EXPECT_EQ(p.prompts_open(), 0u);
}

}  // namespace
