#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/audio/scenario.hpp"
#include "platform/audio/world.hpp"
#include "support/audio_world.hpp"

using namespace platform::audio;

namespace {

TEST(Scenario, ShippedDefaultHasTheFourDevicesAndItsDefaults) {
  World w(test_support::checked_world());
  load_scenario(w, default_scenario());
  ASSERT_EQ(w.devices().size(), 4u);
  EXPECT_EQ(w.default_device(true), w.device_by_uid("BuiltInMicrophoneDevice"));
  EXPECT_EQ(w.default_device(false), w.device_by_uid("BuiltInSpeakerDevice"));
  auto vmic = w.device_by_uid("OrvennaMicrophone_UID");
  ASSERT_NE(vmic, hal::kUnknownObject);
  EXPECT_TRUE(w.is_loopback(vmic));
  EXPECT_EQ(w.streams(vmic, hal::scope::kInput).size(), 1u);
  EXPECT_EQ(w.streams(vmic, hal::scope::kOutput).size(), 1u);
  std::uint32_t term = 0;
  auto headset = w.device_by_uid("USBHeadset_UID");
  ASSERT_EQ(hal::get_u32(w.streams(headset, hal::scope::kOutput).at(0), {hal::sel::kTerminalType}, term), 0);
  EXPECT_EQ(term, hal::terminal::kUsbHeadset);
}

TEST(Scenario, FaultyFilesAreRefusedWithTheReason) {
  struct Case {
    const char* json;
    const char* reason;
  };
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
  };
  for (const auto& c : cases) {
    World w(test_support::checked_world());
    try {
      load_scenario(w, c.json);
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

TEST(Scenario, NamelessAndNumericCodes) {
  World w(test_support::checked_world());
  load_scenario(w, R"({"devices": [{"name": null, "uid": "N", "transport": 0,
      "streams": [{"direction": "output", "terminal": 770, "channels": 2}]}]})");
  auto id = w.device_by_uid("N");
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
  load_scenario(w, R"({"microphone": {"promptAnswer": "grant"}})");
  bool granted = false;
  w.privacy().request_microphone_access([&](bool g) { granted = g; });
  EXPECT_TRUE(granted);
  EXPECT_EQ(w.privacy().microphone_status(), mic_status::kAuthorized);
}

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
  EXPECT_EQ(p.prompts_shown(), 2);
  EXPECT_EQ(p.prompts_open(), 0u);
}

}  // namespace
