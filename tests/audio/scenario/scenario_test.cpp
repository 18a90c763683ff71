/*
 * Checks that a scenario file can be loaded once, logged and then changed while the process runs.
 * The steps form one ordered story: two loads that must fail, the load that succeeds, a further
 * load that is refused, then edits through change_world. Every later step reads state left by
 * earlier ones, so moving a step changes what it sees. Results are observed through text captured
 * from the log and through the strings change_world returns.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "audio/scenario/scenario.hpp"
#include "diagnostics/capture_log.hpp"
#include "error/ov_error.hpp"
#include "support/temp_dir.hpp"

namespace {

// The program's world lives until the process ends, so this is one test.
TEST(ProgramScenario, LoadsAFileOnceAndLogsItsDevices) {
  test_support::TempDir temp{"ov-scenario"};
  const auto& dir = temp.path();
  auto file = dir / "room.json";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(file) << R"({"devices": [
      {"name": "Room Mic", "uid": "RM", "transport": "usb ", "streams": [{"direction": "input", "terminal": "micr"}]},
      {"name": "Room Speaker", "uid": "RS", "transport": "usb ", "streams": [{"direction": "output", "terminal": "spkr"}]}],
    "defaults": {"input": "RM", "output": "RS"},
    "applications": [{"bundleId": "com.example.call", "name": "Call", "pid": 10, "bundlePath": "/Applications/Call.app",
      "processes": [{"pid": 11, "parent": 10, "executable": "/Applications/Call.app/Contents/MacOS/Call", "outputs": []}]}]})";
  std::ofstream(dir / "broken.json") << R"({"devices": [{"name": "X", "colour": "red"}]})";

  diagnostics::testing::CaptureLog log;
  // Both failing loads come before the good one, which shows that a failed attempt does not use up
  // the single load.
  try {
    audio::scenario::load_for_program((dir / "missing.json").string());
    ADD_FAILURE() << "loaded a missing file";
  } catch (const OvError& e) {
    EXPECT_NE(e.display().find("cannot open"), std::string::npos) << e.display();
  }
  try {
    audio::scenario::load_for_program((dir / "broken.json").string());
    ADD_FAILURE() << "loaded a broken file";
  } catch (const OvError& e) {
    EXPECT_NE(e.display().find("unknown key \"colour\""), std::string::npos) << e.display();
  }

  audio::scenario::load_for_program(file.string());
  EXPECT_TRUE(log.contains("audio scenario loaded: " + file.string()));
  // Clearing drops the load message, so the device entries found next must come from
  // log_device_listing.
  log.clear();
  audio::scenario::log_device_listing();
  EXPECT_TRUE(log.contains(R"("name":"Room Mic","direction":"input")"));
  EXPECT_TRUE(log.contains(R"("name":"Room Speaker","direction":"output")"));
  EXPECT_THROW(audio::scenario::load_for_program(""), OvError);

  // End-to-end runs change the world while the program runs.
  using audio::scenario::change_world;
  log.clear();
  // An empty result means the change was applied; otherwise the result is the reason for refusal.
  EXPECT_EQ(change_world(R"({"application": "com.example.call", "outputs": ["RS"]})"), "");
  audio::scenario::log_applications();
  EXPECT_TRUE(log.contains(R"(com.example.call "Call" outputs [{"name":"Room Speaker")"));
  EXPECT_EQ(change_world(R"({"application": "com.example.other", "outputs": []})"), "no such application");
  EXPECT_EQ(change_world(R"({"application": "com.example.call", "outputs": ["nope"]})"), "no such device");
  EXPECT_EQ(change_world("[1]"), "the request is not a JSON object");
  EXPECT_EQ(change_world(R"({"unplug": "RM"})"), "");
  log.clear();
  audio::scenario::log_device_listing();
  EXPECT_FALSE(log.contains("Room Mic"));
}

}  // namespace
