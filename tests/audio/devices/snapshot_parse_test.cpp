/*
 * Feeds JSON text to parse_snapshot and checks that it reads a well-formed listing, ignores keys
 * it does not know, and rejects everything else with a message that names the problem. The inputs
 * are put together from text instead of a JSON library, because such a library could not easily
 * produce duplicate keys or broken syntax.
 */
#include <string>

#include <gtest/gtest.h>

#include "audio/devices/devices.hpp"
#include "error/ov_error.hpp"

using audio::devices::parse_snapshot;

namespace {

// One well-formed device object with one key replaced or added.
std::string device_json(const std::string& extra = "", const std::string& drop = "") {
  // The values are raw JSON text, so strings bring their own quotes.
  std::string fields[][2] = {{"name", "\"Mic\""},         {"direction", "\"input\""},
                             {"defaultSampleRate", "0"},  {"channels", "0"},
                             {"looksVirtual", "false"},   {"isBridgeDevice", "false"},
                             {"isSystemDefault", "true"}, {"isBuiltInSpeaker", "false"},
                             {"isHeadphones", "false"},   {"routeSignature", "\"5|M|1|2|1|3\""},
                             {"deviceUid", "\"M\""}};
  std::string out = "{";
  bool first = true;
  for (auto& f : fields) {
    if (f[0] == drop) continue;
    if (!first) out += ",";
    first = false;
    out += "\"" + f[0] + "\":" + f[1];
  }
  // The extra text comes last and is not checked against the fields, so passing a key that is
  // already there produces a duplicate.
  if (!extra.empty()) out += "," + extra;
  return out + "}";
}

std::string snapshot(const std::string& inputs, const std::string& outputs = "[]") {
  return R"({"inputs":)" + inputs + R"(,"outputs":)" + outputs + "}";
}

TEST(SnapshotParse, WellFormedSnapshotIgnoresUnknownKeys) {
  // The unknown key holds a nested object with a list, so skipping it means skipping a whole
  // value.
  auto listing = parse_snapshot(snapshot("[" + device_json(R"("futureKey":{"a":[1,2]})") + "]"));
  ASSERT_EQ(listing.inputs.size(), 1u);
  EXPECT_EQ(listing.inputs[0].name, "Mic");
  EXPECT_TRUE(listing.inputs[0].is_system_default);
  EXPECT_EQ(listing.inputs[0].route_signature, "5|M|1|2|1|3");
  EXPECT_TRUE(listing.outputs.empty());
}

TEST(SnapshotParse, StrictAboutKeysAndTypes) {
  struct Case {
    std::string json;
    std::string reason;  // part of the message after "Audio device snapshot: "
  };
  // To change a value, a row drops the key and uses insert(1, ...) to put the new pair right after
  // the opening brace. Without the drop, the duplicate check would fire instead. 65536 is one more
  // than 16 bits can hold.
  const Case cases[] = {
      {snapshot("[" + device_json(R"("name":"Other")") + "]"), "duplicate key \"name\""},
      {R"({"inputs":[],"inputs":[],"outputs":[]})", "duplicate key \"inputs\""},
      {snapshot("[" + device_json("", "deviceUid") + "]"), "missing key \"deviceUid\""},
      {R"({"inputs":[]})", "missing key \"outputs\""},
      {snapshot("[" + device_json("", "channels") + "]"), "missing key \"channels\""},
      {snapshot("[" + device_json("", "looksVirtual").insert(1, R"("looksVirtual":1,)") + "]"),
       "\"looksVirtual\": expected a boolean"},
      {snapshot("[" + device_json("", "channels").insert(1, R"("channels":-1,)") + "]"),
       "\"channels\": expected an unsigned"},
      {snapshot("[" + device_json("", "channels").insert(1, R"("channels":2.5,)") + "]"),
       "\"channels\": expected an unsigned"},
      {snapshot("[" + device_json("", "channels").insert(1, R"("channels":65536,)") + "]"), "out of range"},
      {snapshot("[" + device_json("", "direction").insert(1, R"("direction":"both",)") + "]"), "unknown direction"},
      {snapshot("[" + device_json("", "name").insert(1, R"("name":null,)") + "]"), "\"name\": expected a string"},
      {snapshot("[1]"), "expected a device object"},
      {snapshot("{}"), "\"inputs\": expected a list"},
      {"[]", "expected an object"},
      {"{", "parse error"},
  };
  for (const auto& c : cases) {
    try {
      parse_snapshot(c.json);
      // ADD_FAILURE records the problem and lets the loop go on to the remaining rows, while FAIL
      // would leave the test.
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const OvError& e) {
      EXPECT_EQ(e.kind(), OvError::Kind::AudioDeviceFailed);
      EXPECT_TRUE(e.payload().starts_with("Audio device snapshot: ")) << e.payload();
      // Only part of the message is compared, so the text around the reason may change freely.
      EXPECT_NE(e.payload().find(c.reason), std::string::npos) << e.payload();
    }
  }
}

}  // namespace
