/*
 * Checks the event payloads that AppSink and emit_live send to the app, and how rolling builds the
 * shown text from a committed part and a tail. The event tests look at the recorded list straight
 * after sending, so they rely on listeners having run by the time the call returns.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/asr_captions/caption_sink.hpp"
#include "pipeline/asr_captions/live_line.hpp"
#include "support/app_fixture.hpp"

namespace pipeline::asr_captions {
namespace {

using platform::webview::Json;

struct Events : test_support::AppFixture {
  std::vector<std::pair<std::string, Json>> heard;
  platform::webview::AppHandle listen_to(std::initializer_list<const char*> names) {
    auto handle = build();
    for (const char* name : names) {
      // Copied into a string that the listener keeps by value, so that each recorded payload is
      // stored with the name it was heard under.
      std::string event = name;
      handle.listen(event, [this, event](const Json& p) { heard.emplace_back(event, p); });
    }
    return handle;
  }
};

TEST_F(Events, AppSinkSendsCaptionsAndWarningsOfItsGeneration) {
  auto app = listen_to({"caption", "audio-warning"});
  auto sink = std::make_shared<AppSink>(app, 7);
  orchestrator::CaptionEvent row;
  row.id = "r1";
  row.direction = orchestrator::Direction::Incoming;
  row.source_text = "hello";
  row.phase = orchestrator::Phase::Partial;
  sink->caption(row);
  sink->warn("input lost");
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].first, "caption");
  EXPECT_EQ(heard[0].second, orchestrator::to_json(row));
  EXPECT_EQ(heard[1].first, "audio-warning");
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(heard[1].second.dump(), R"({"generation":7,"message":"input lost"})");
}

TEST_F(Events, LiveLinePayload) {
  auto app = listen_to({"caption-live"});
  emit_live(app, 3, "good morning");
  // Empty text is sent like any other, since it is what clears the line on screen.
  emit_live(app, 3, "");
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].second.dump(), R"({"generation":3,"direction":"incoming","text":"good morning"})");
  EXPECT_EQ(heard[1].second["text"], "");
}

TEST(Rolling, JoinsCommittedAndTail) {
  // Each row gives the committed part, the tail and the result. Both parts are trimmed first, and
  // a space joins them only if neither is empty and no CJK character stands at the seam.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"", "", ""},
      {"  ", " \n", ""},
      {"good morning", "how are you", "good morning how are you"},
      {" good morning ", "", "good morning"},
      {"", " hi ", "hi"},
      {"你好", "hello", "你好hello"},
      {"hello", "世界", "hello世界"},
  };
  for (const auto& [committed, tail, want] : cases) EXPECT_EQ(rolling(committed, tail), want);
}

TEST(Rolling, KeepsTheLastTwoThousandCharactersAtAWordBoundary) {
  // 2001 characters: the window starts inside "xy", which goes with the following space.
  const std::string tail = std::string(997, 'b');
  // 3 + 1000 + 1 + 997 characters make 2001. Dropping one leaves "y " at the front, and removing
  // that cut word too leaves 1998 characters.
  EXPECT_EQ(rolling("xy " + std::string(1000, 'a'), tail), std::string(1000, 'a') + " " + tail);

  // A window starting with a CJK character stays whole (characters, not bytes, are counted).
  std::string cjk;
  for (int i = 0; i < 2001; ++i) cjk += "字";
  // One character of 2001 has to go, and "字" takes three bytes in UTF-8, hence the offset of 3.
  EXPECT_EQ(rolling(cjk, ""), cjk.substr(3));

  // A single word longer than the window is cut inside it.
  EXPECT_EQ(rolling(std::string(2500, 'w'), ""), std::string(2000, 'w'));
  // Exactly at the limit nothing is cut.
  const std::string full = std::string(1998, 'q') + " r";
  EXPECT_EQ(rolling(full, ""), full);
}

}  // namespace
}  // namespace pipeline::asr_captions
