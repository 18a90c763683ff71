/*
 * Tests the C entry points for microphone permission, the privacy settings pane and the caption
 * language guess. Permission comes from the World that is alive: its privacy object holds the
 * status and opens and answers prompts, and without a World the status reads 0. A request reports
 * back through a function pointer and a context, here an atomic counter, and may do so from
 * another thread, so the tests poll before they check. The language tests need no World.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/native/ov_audio.h"
#include "platform/audio/world.hpp"
#include "platform/workspace/workspace.hpp"
#include "support/audio_world.hpp"

using namespace platform::audio;

namespace {

TEST(MicrophoneAuthorization, StatusesPassAndUnknownOnesReadAsUndecided) {
  EXPECT_EQ(ov_audio_capture_authorization(), 0);  // no system at all
  World w(test_support::checked_world());
  // Codes 0 to 3 pass unchanged and values on either side of that range read as 0. In the tests
  // below, 2 is a refusal and 3 a grant.
  const std::pair<std::int32_t, std::int32_t> cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 0}, {-1, 0}};
  for (auto [system, expected] : cases) {
    w.privacy().set_microphone_status(system);
    EXPECT_EQ(ov_audio_capture_authorization(), expected) << system;
  }
}

void count_call(void* context) { static_cast<std::atomic<int>*>(context)->fetch_add(1); }

// The completion arrives on another thread; waits for it in short polls.
bool wait_for_calls(const std::atomic<int>& calls, int n) {
  // The bounded loop makes a lost completion fail the test instead of hanging it.
  for (int i = 0; i < 2000 && calls.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return calls.load() >= n;
}

TEST(MicrophoneRequest, DecidedAnswersAtOnceWithoutAPrompt) {
  World w(test_support::checked_world());
  w.privacy().set_microphone_status(mic_status::kDenied);
  std::atomic<int> calls{0};
  ov_request_microphone(count_call, &calls);
  ASSERT_TRUE(wait_for_calls(calls, 1));
  EXPECT_EQ(w.privacy().prompts_shown(), 0);
  EXPECT_EQ(ov_audio_capture_authorization(), 2);
}

TEST(MicrophoneRequest, UndecidedCallsBackOnceWhenTheUserAnswers) {
  World w(test_support::checked_world());
  std::atomic<int> calls{0};
  ov_request_microphone(count_call, &calls);
  // The request returns before the prompt is up, and an answer given too early would find no
  // prompt to close.
  for (int i = 0; i < 2000 && w.privacy().prompts_open() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(w.privacy().prompts_open(), 1u);
  EXPECT_EQ(calls.load(), 0);
  w.privacy().answer_prompts(true);
  // Read without waiting, so the completion must have run by the time answer_prompts returns.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(ov_audio_capture_authorization(), 3);
}

TEST(MicrophoneRequest, APromptNeverAnsweredStillCompletesOnceWhenDropped) {
  // Declared outside the block because the completion adds to it while the World is being
  // destroyed.
  std::atomic<int> calls{0};
  {
    World w(test_support::checked_world());
    ov_request_microphone(count_call, &calls);
    for (int i = 0; i < 2000 && w.privacy().prompts_open() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(w.privacy().prompts_open(), 1u);
    EXPECT_EQ(calls.load(), 0);
  }
  // The caller frees its context in the completion: without it, it would leak.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(ov_audio_capture_authorization(), 0);
}

TEST(MicrophoneRequest, NullCompletionStillAsks) {
  World w(test_support::checked_world());
  w.privacy().set_prompt_answer(false);
  ov_request_microphone(nullptr, nullptr);
  // The answer is set in advance, so the prompt may open and close between two polls; counting
  // prompts shown cannot miss it, as looking for an open one could.
  for (int i = 0; i < 2000 && w.privacy().prompts_shown() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(w.privacy().prompts_shown(), 1);
  EXPECT_EQ(ov_audio_capture_authorization(), 2);
}

TEST(PrivacySettings, OpensThePaneAtTheAskedSectionAndReportsTheAnswer) {
  EXPECT_FALSE(ov_open_privacy_settings(true));  // nothing here opens system settings by default
  std::vector<std::string> asked;
  bool accept = true;
  platform::workspace::set_url_opener([&](const std::string& url) {
    asked.push_back(url);
    return accept;
  });
  EXPECT_TRUE(ov_open_privacy_settings(true));
  accept = false;
  EXPECT_FALSE(ov_open_privacy_settings(false));
  // The opener refers to locals of this test, so it must be removed before they go out of scope.
  platform::workspace::set_url_opener({});
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_TRUE(asked[0].ends_with("?Privacy_Microphone")) << asked[0];
  EXPECT_TRUE(asked[1].ends_with("?Privacy_ScreenCapture")) << asked[1];
  // Both requests must lead to the same pane, differing only in the section after the question
  // mark.
  EXPECT_EQ(asked[0].substr(0, asked[0].find('?')), asked[1].substr(0, asked[1].find('?')));
}

TEST(CaptionLanguage, GuessesEnglishAndChineseOnly) {
  struct Case {
    std::string text;
    std::int32_t code;
  };
  // 0 is undecided, 1 English and 2 Chinese. The mixed rows follow the language that dominates,
  // not the mere presence of a script. Latin letters alone do not make English, as the French and
  // German rows show, and the Japanese row stays 0 although it contains Chinese characters.
  const Case cases[] = {
      {"", 0},
      {"\xff\xfe", 0},       // not UTF-8
      {"\xc0\xaf", 0},       // overlong
      {"\xed\xa0\x80", 0},   // surrogate
      {"abc\xe4\xbd", 0},    // cut inside a character
      {"12345 !!! ...", 0},  // no letters
      {"Hello, how are you today?", 1},
      {"ok", 1},
      {"我们今天讨论一下新的设计", 2},
      {"我們今天討論一下新的設計", 2},
      {"我们明天开会讨论 API 的 roadmap，然后发布", 2},  // Chinese with English words
      {"Let's review the 中文 version of the document", 1},
      {"今日は会議があります", 0},
      {"오늘 회의가 있습니다", 0},
      {"Bonjour, je suis très content de vous voir", 0},
      {"Guten Morgen, wir sind nicht da", 0},
      {"Привет, как дела", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ov_caption_language(c.text.data(), c.text.size()), c.code) << c.text;
}

TEST(CaptionLanguage, ReadsOnlyTheGivenBytesAndAcceptsNull) {
  const std::string text = "Hello 世界世界世界世界世界";
  // The first five bytes are just "Hello"; the full text adds ten Chinese characters, which
  // outweigh the one English word.
  EXPECT_EQ(ov_caption_language(text.data(), 5), 1);
  EXPECT_EQ(ov_caption_language(text.data(), text.size()), 2);
  // A null pointer gives 0 even with a length of 12, so the length alone must not lead to a read.
  EXPECT_EQ(ov_caption_language(nullptr, 12), 0);
}

}  // namespace
