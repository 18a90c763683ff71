/*
 * Covers microphone permission and the level measurement: how system statuses map to application
 * values, when a reading is logged, how peak and state follow from samples, when a prompt is shown
 * and how the privacy pane is opened. Each audio test creates its World first, because permission
 * status, prompts and the clock are taken from it. Measurements run on their own thread over a
 * ring buffer, and the test moves a manual clock only once that thread is asleep on it. Requests
 * that block get a second thread to answer the prompt or to make the call while the main loop
 * turns.
 */
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/capture_log.hpp"
#include "error/ov_error.hpp"
#include "permissions/permissions.hpp"
#include "permissions/request.hpp"
#include "platform/audio/world.hpp"
#include "platform/workspace/workspace.hpp"
#include "support/app_fixture.hpp"
#include "support/audio_world.hpp"

using namespace platform::audio;
using permissions::MicrophonePermission;

namespace {

TEST(MicrophonePermission, EachStatusReadsAsItsValueAndStartNeedsGranted) {
  World w(test_support::checked_world());
  struct Case {
    std::int32_t system;
    MicrophonePermission expected;
    const char* json;
  };
  const Case cases[] = {
      {mic_status::kNotDetermined, MicrophonePermission::NotDetermined, "\"not-determined\""},
      {mic_status::kRestricted, MicrophonePermission::Restricted, "\"restricted\""},
      {mic_status::kDenied, MicrophonePermission::Denied, "\"denied\""},
      {mic_status::kAuthorized, MicrophonePermission::Granted, "\"granted\""},
  };
  for (const auto& c : cases) {
    w.privacy().set_microphone_status(c.system);
    auto p = permissions::read_microphone_permission();
    EXPECT_EQ(p, c.expected) << c.json;
    EXPECT_EQ(nlohmann::json(p).dump(), c.json);
    EXPECT_EQ(nlohmann::ordered_json(p).dump(), c.json);  // what the command answers with
    if (p == MicrophonePermission::Granted) {
      EXPECT_NO_THROW(permissions::require_microphone_permission());
    } else {
      try {
        permissions::require_microphone_permission();
        // Records the failure without leaving the test, so the remaining statuses are still
        // checked.
        ADD_FAILURE() << "started without permission: " << c.json;
      } catch (const error::OvError& e) {
        EXPECT_EQ(e.display(), "Microphone permission is required before starting translation.");
      }
    }
  }
  // Statuses the application does not know.
  EXPECT_EQ(permissions::from_native(4), MicrophonePermission::Unavailable);
  EXPECT_EQ(permissions::from_native(-1), MicrophonePermission::Unavailable);
  EXPECT_EQ(nlohmann::json(MicrophonePermission::Unavailable).dump(), "\"unavailable\"");
}

TEST(MicrophonePermission, LogsTheFirstReadingAndThenOnlyChanges) {
  World w(test_support::checked_world());
  diagnostics::testing::CaptureLog log;
  permissions::read_microphone_permission();  // undecided, but the first reading of the process
  permissions::read_microphone_permission();
  w.privacy().set_microphone_status(mic_status::kAuthorized);
  permissions::require_microphone_permission();  // the start guard reads too
  permissions::read_microphone_permission();
  w.privacy().set_microphone_status(mic_status::kDenied);
  permissions::read_microphone_permission();
  // Five readings give three lines: the second and fourth repeat the state before them and stay
  // silent. The guard's reading counts like any other, so it is the one that logs Granted.
  EXPECT_EQ(log.messages("permissions"),
            (std::vector<std::string>{"microphone permission state=NotDetermined",
                                      "microphone permission state=Granted", "microphone permission state=Denied"}));
  for (const auto& line : log.lines())
    if (line.target == "permissions") {
      EXPECT_EQ(line.level, diagnostics::Level::Info);
    }
}

// Runs a 3-second measurement over `queued` on the manual clock: the samples wait in the ring before
// it starts, the clock is moved past the deadline once the measurement sleeps.
permissions::InputCheck measure_queued(const std::vector<float>& queued) {
  // The capacity has to hold a whole case up front, as nothing drains the ring before the
  // measurement starts; the largest case has 4800 samples.
  auto [producer, consumer] = rt::SpscRing<float>::make(16384);
  producer.push(std::span<const float>(queued));
  permissions::InputCheck result;
  // The consumer is moved into the thread, which is why the lambda is mutable. `result` is written
  // there and read only after the join, so it needs no lock.
  std::thread t([&, c = std::move(consumer)]() mutable { result = permissions::measure(c); });
  // The order matters. If the clock moved before the measurement had started, the deadline could
  // be counted from the later time, and the join would wait for a moment that never comes.
  EXPECT_TRUE(audio_clock().await_sleepers(1));
  audio_clock().advance(std::chrono::seconds(3));
  t.join();
  return result;
}

TEST(InputCheck, StateAndPeakOfWhatArrives) {
  World w(test_support::checked_world());
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> samples;
    const char* state;
    float peak;
  };
  // The peak is the largest absolute value among the finite samples, capped at 1: -0.7 gives 0.7
  // and -3.0 gives 1.0. Infinities are skipped, not capped, so samples that are all non-finite
  // give a peak of 0, yet count as data and read "silent". A silent result still reports its tiny
  // peak, here 0.000009.
  const Case cases[] = {
      {"nothing at all", {}, "no-data", 0.0F},
      {"only zeros", std::vector<float>(4800, 0.0F), "silent", 0.0F},
      {"below the threshold", {0.000005F, -0.000009F}, "silent", 0.000009F},
      {"negative peak", {0.1F, -0.7F, 0.2F}, "audible", 0.7F},
      {"clipping source", {0.2F, 1.5F, -3.0F}, "audible", 1.0F},
      {"only non-finite", {inf, -inf, nan}, "silent", 0.0F},
      {"non-finite beside sound", {nan, 0.25F, inf}, "audible", 0.25F},
  };
  for (const auto& c : cases) {
    auto r = measure_queued(c.samples);
    EXPECT_EQ(r.state, c.state) << c.name;
    EXPECT_FLOAT_EQ(r.peak, c.peak) << c.name;
  }
}

TEST(InputCheck, JsonKeepsStateBeforePeak) {
  // The peak reads as its shortest decimal, not as the float widened (0.699999988079071).
  EXPECT_EQ(permissions::to_json(permissions::InputCheck{"audible", 0.5F}).dump(), R"({"state":"audible","peak":0.5})");
  EXPECT_EQ(permissions::to_json(permissions::InputCheck{"audible", 0.7F}).dump(), R"({"state":"audible","peak":0.7})");
}

TEST(InputCheck, ReadsUntilTheDeadline) {
  World w(test_support::checked_world());
  auto [producer, consumer] = rt::SpscRing<float>::make(1024);
  permissions::InputCheck result;
  // Atomic because the test reads it while the measurement is still running, unlike `result`,
  // which is read after the join.
  std::atomic<bool> done{false};
  std::thread t([&, c = std::move(consumer)]() mutable {
    result = permissions::measure(c);
    done = true;
  });
  // Makes sure the first poll found the ring empty before any sound is pushed.
  ASSERT_TRUE(audio_clock().await_sleepers(1));
  // Sound that arrives after the first empty poll still counts while time is left.
  const float late[] = {0.4F};
  producer.push(std::span<const float>(late));
  audio_clock().advance(std::chrono::seconds(2));
  // Once the sample is taken the measurement has woken; the next sleeper is its next poll.
  for (int i = 0; i < 2000 && producer.fill() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(audio_clock().await_sleepers(1));
  // Two of the three seconds have passed and a sample has been heard, so this shows that sound
  // does not end the measurement early.
  EXPECT_FALSE(done.load());
  // 2 s + 1 s reaches the three-second deadline, and the measurement returns.
  audio_clock().advance(std::chrono::seconds(1));
  t.join();
  EXPECT_EQ(result.state, "audible");
  EXPECT_FLOAT_EQ(result.peak, 0.4F);
}

// The request's outcome, or the text it failed with.
std::string request_outcome(state::AppState& app) {
  // An answer and a failure share one string, kept apart by the "error: " prefix.
  try {
    return std::string(permissions::to_json_text(rt::block_on(permissions::request_microphone_permission(app))));
  } catch (const error::OvError& e) {
    return "error: " + e.display();
  }
}

TEST(PermissionRequest, AsksOnlyWhenUndecided) {
  World w(test_support::checked_world());
  state::AppState app;
  w.privacy().set_microphone_status(mic_status::kDenied);
  EXPECT_EQ(request_outcome(app), "denied");
  EXPECT_EQ(w.privacy().prompts_shown(), 0);

  w.privacy().set_microphone_status(mic_status::kNotDetermined);
  // The request blocks the test thread until the prompt is answered, so the answer has to come
  // from another thread. It waits until a prompt is open, since answering earlier would leave the
  // real prompt unanswered. The wait is bounded by 2000 tries.
  std::thread user([&] {
    for (int i = 0; i < 2000 && w.privacy().prompts_open() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    w.privacy().answer_prompts(true);
  });
  EXPECT_EQ(request_outcome(app), "granted");
  user.join();
  // The count covers both requests, so the earlier one, already denied, added no prompt.
  EXPECT_EQ(w.privacy().prompts_shown(), 1);
  EXPECT_EQ(permissions::microphone_permission(), MicrophonePermission::Granted);
}

TEST(PermissionRequest, RefusedWhileTheLifecycleIsBusy) {
  World w(test_support::checked_world());
  state::AppState app;
  {
    auto held = app.lifecycle.try_lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(request_outcome(app), "error: Stop translation before checking audio");
  }
  // The busy lock is tested before the user is asked, so a refused request leaves no prompt
  // behind.
  EXPECT_EQ(w.privacy().prompts_shown(), 0);
  // The lock is released afterwards: the next request goes through.
  w.privacy().set_prompt_answer(false);
  // The answer was set in advance, so no second thread is needed to respond to this prompt.
  EXPECT_EQ(request_outcome(app), "denied");
  EXPECT_TRUE(app.lifecycle.try_lock().has_value());
}

// Runs the pane request from a task while the test thread runs the main loop.
struct PrivacyPane : test_support::AppFixture {
  std::string open(permissions::AudioTarget target) {
    // Builds an app on each call, because the exit below ends its loop and a test may open more
    // than one pane.
    auto h = build();
    std::string outcome;
    std::thread caller([&, h] {
      try {
        rt::block_on(permissions::open_audio_privacy(h, target));
        outcome = "null";
      } catch (const error::OvError& e) {
        outcome = e.display();
      }
      // Reached after success and after an OvError alike, so the main loop ends either way.
      // `outcome` is complete by then and is read only after the join.
      h.exit(0);
    });
    app->run([](platform::webview::AppHandle&, const platform::webview::RunEvent&) {});
    caller.join();
    return outcome;
  }
};

TEST_F(PrivacyPane, AnswersNullWhenOpenedAndAsksForManualStepsWhenRefused) {
  std::vector<std::string> asked;
  bool accept = true;
  // The opener refers to locals of this test, so it has to be cleared before they go out of scope.
  platform::workspace::set_url_opener([&](const std::string& url) {
    asked.push_back(url);
    return accept;
  });
  EXPECT_EQ(open(permissions::AudioTarget::Microphone), "null");
  accept = false;
  EXPECT_EQ(open(permissions::AudioTarget::System), "Open System Settings → Privacy & Security manually");
  platform::workspace::set_url_opener({});
  // Stops here if an entry is missing, since both are indexed below. The refused request is
  // recorded too: the opener is called first, and its false answer is what turns into the manual
  // steps.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_TRUE(asked[0].ends_with("Privacy_Microphone"));
  EXPECT_TRUE(asked[1].ends_with("Privacy_ScreenCapture"));
}

}  // namespace
