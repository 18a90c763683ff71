/*
 * Checks the conventions the native audio code keeps: how error text is cut to a caller's buffer,
 * how conversion failures are counted, where the last error lives and where log lines go. The
 * logger tests act on process-wide state (the logger callback, the uncaught-exception handler, the
 * system log), so their steps must run in order: install, log, report, remove. The collecting
 * callback fills g_lines and the previous handler reads its newest entry, which is how the order
 * of the two becomes visible.
 */
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/native/native.hpp"
#include "audio/native/ov_audio.h"
#include "platform/audio/dispatch.hpp"
#include "platform/audio/realtime.hpp"
#include "platform/audio/system.hpp"

using namespace audio::native;

namespace {

TEST(NativeConventions, ErrorBufferIsCutAtACharacterBoundary) {
  struct Case {
    std::size_t size;
    std::string message;
    std::string expected;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // The size includes the terminator, so 6 leaves five bytes of text: "ab" and the three-byte sign
  // fit exactly, while "abc" and the sign would need six and lose the whole sign.
  const Case cases[] = {
      {1, "abc", ""},
      {4, "abc", "abc"},
      {3, "abc", "ab"},
      {6, "ab" + euro, "ab" + euro},
      {6, "ab" + euro + "x", "ab" + euro},
      {5, "ab" + euro, "ab"},  // the euro sign would need bytes 3 to 5 of 4: dropped whole
      {6, "abc" + euro, "abc"},
      {3, euro + "x", ""},
  };
  for (const auto& c : cases) {
    char buffer[16];
    // With this fill a missing terminator would run on into Z bytes, and a write at index size
    // would replace the Z checked below. The largest size is 6, so that index stays inside the
    // array.
    std::memset(buffer, 'Z', sizeof buffer);
    write_error(buffer, c.size, c.message);
    EXPECT_EQ(std::string(buffer), c.expected) << c.message << " in " << c.size;
    EXPECT_EQ(buffer[c.size], 'Z') << "wrote past the buffer";
  }
  char untouched = 'Z';
  // Size 0 leaves no room even for a terminator, so the byte must not change.
  write_error(&untouched, 0, "abc");
  EXPECT_EQ(untouched, 'Z');
  write_error(nullptr, 512, "abc");  // accepted, nothing written
}

TEST(NativeConventions, ConversionCounterIsTakenOnceAndKeepsTheLastCode) {
  std::int64_t code = 0;
  ov_audio_capture_take_conversion_errors(&code);  // start from zero
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 250; ++i) record_conversion_error(-3);
    });
  for (auto& t : threads) t.join();
  // Recorded after the joins, so -5 is surely the last code; 4 threads of 250 calls plus this one
  // make 1001.
  record_conversion_error(-5);
  EXPECT_EQ(ov_audio_capture_take_conversion_errors(&code), 1001);
  EXPECT_EQ(code, -5);
  // Zeroed so that the -5 below can only come from the call writing the kept code again.
  code = 0;
  EXPECT_EQ(ov_audio_capture_take_conversion_errors(&code), 0);
  EXPECT_EQ(code, -5);  // the reset leaves the code
  record_conversion_error(-1);
  EXPECT_EQ(ov_audio_capture_take_conversion_errors(nullptr), 1);  // a null slot is skipped
}

TEST(NativeConventions, LastErrorBelongsToTheCallingThread) {
  set_last_error("Microphone input format is not ready");
  // A non-empty start value, so the empty result proves the thread read its own, still unset
  // error.
  std::string other = "unset";
  std::thread([&] {
    other = ov_audio_capture_last_error();
    set_last_error("another thread's failure");
  }).join();
  EXPECT_EQ(other, "");
  EXPECT_STREQ(ov_audio_capture_last_error(), "Microphone input format is not ready");
  clear_last_error();
  EXPECT_STREQ(ov_audio_capture_last_error(), "");
  set_last_error(std::string(2000, 'x'));  // cut to the 1024-byte buffer
  EXPECT_EQ(std::strlen(ov_audio_capture_last_error()), 1023u);
}

std::vector<std::string> g_lines;
// Nothing clears g_lines, so the exact comparisons below hold only while a single test installs
// this callback.
void collect(const char* line) { g_lines.emplace_back(line); }

int g_previous_calls = 0;
std::string g_previous_saw_lines_first;
void previous_handler(const platform::audio::PlatformException& e) {
  ++g_previous_calls;
  g_previous_saw_lines_first = g_lines.empty() ? "" : g_lines.back();
}

TEST(NativeLogger, ALineFromAThreadUnderTheRealTimeMarkIsReported) {
  platform::audio::realtime::clear_violations();
  {
    platform::audio::realtime::Scope mark;
    capture_log("OVAudioCapture: from a render callback");
  }
  const auto calls = platform::audio::realtime::violations();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "the native audio logger"), calls.end());
}

TEST(NativeLogger, LinesGoToTheSystemLogUntilALoggerIsSetAndTheHookChainsOnce) {
  platform::audio::clear_system_log();
  capture_log("OVAudioCapture: before any logger");
  EXPECT_EQ(platform::audio::system_log_lines(), std::vector<std::string>{"OVAudioCapture: before any logger"});

  // Set before the logger, so that the hook installed with the logger has a handler to chain to.
  platform::audio::set_uncaught_handler(&previous_handler);
  ov_audio_capture_set_logger(&collect);
  auto hook = platform::audio::uncaught_handler();
  EXPECT_NE(hook, &previous_handler);
  ov_audio_capture_set_logger(&collect);  // second install: the hook is not installed again
  EXPECT_EQ(platform::audio::uncaught_handler(), hook);

  capture_log("OVAudioCapture: after");
  EXPECT_EQ(g_lines, std::vector<std::string>{"OVAudioCapture: after"});

  // One report gives one collected line, with the two stack frames joined by a newline inside it.
  platform::audio::report_uncaught({"BadThing", "tap install failed", {"0 frame", "1 frame"}});
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[1],
            std::string(kFatalExceptionPrefix) + "BadThing reason=tap install failed stack=0 frame\n1 frame");
  EXPECT_EQ(g_previous_calls, 1);
  EXPECT_EQ(g_previous_saw_lines_first, g_lines[1]);  // logged before the previous handler ran

  // With the logger removed the hook logs nothing but still chains; lines go to the system log.
  ov_audio_capture_set_logger(nullptr);
  platform::audio::report_uncaught({"BadThing", "again", {}});
  EXPECT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_previous_calls, 2);
  capture_log("OVAudioCapture: off again");
  EXPECT_EQ(platform::audio::system_log_lines().back(), "OVAudioCapture: off again");
}

}  // namespace

namespace {

void to_stderr(const char* line) { std::fprintf(stderr, "logger: %s\n", line); }

// The death test runs in a child process and matches its stderr, so the logger writes there; lines
// gathered in memory would be lost with the child. The empty sync queues behind the throwing
// block, so the statement cannot end before that block has run.
TEST(NativeLoggerDeathTest, ExceptionEscapingANativeQueueIsReportedThenEndsTheProcess) {
  EXPECT_DEATH(
      {
        ov_audio_capture_set_logger(&to_stderr);
        platform::audio::SerialQueue q("native.test");
        q.async([] { throw platform::audio::PlatformException("BadState", "tap is gone", {"frame0"}); });
        q.sync([] {});
      },
      "logger: OVAudioCapture: fatal native exception: BadState reason=tap is gone stack=frame0");
}

}  // namespace
