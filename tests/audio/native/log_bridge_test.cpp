/*
 * Checks the way from a native log line or conversion failure to the diagnostics log. Text lines
 * get a level, are made valid UTF-8 and are redacted, while failures are only counted on the
 * native side and become one error line per poll. Every test creates its CaptureLog first, so that
 * it sees what the following calls log. The last test joins both ways through the installer, which
 * sets the native logger and starts the poller.
 */
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "audio/native/log_bridge.hpp"
#include "audio/native/native.hpp"
#include "audio/native/ov_audio.h"
#include "diagnostics/capture_log.hpp"
#include "diagnostics/redact.hpp"

using diagnostics::Level;
using diagnostics::testing::CaptureLog;

namespace {

TEST(NativeLogBridge, FatalReportsAtErrorWithFlushOtherLinesAtInfo) {
  CaptureLog log;
  const std::string prefix(audio::native::kFatalExceptionPrefix);
  std::string other_case = prefix;
  // toupper is undefined for negative char values, hence the cast to unsigned char.
  for (auto& c : other_case) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  diagnostics::native_audio_log(prefix.c_str());
  // Read before the other lines go in, so a flush caused by them cannot satisfy the check.
  auto flushes_after_fatal = log.flushes();
  diagnostics::native_audio_log(other_case.c_str());
  diagnostics::native_audio_log("OVAudioCapture: engine started \xFF");
  diagnostics::native_audio_log(nullptr);

  auto lines = log.lines();
  // Four calls leave three lines, because the null text is ignored.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, Level::Error);
  EXPECT_EQ(lines[0].target, "audio.native");
  EXPECT_EQ(lines[0].message, prefix);
  EXPECT_GE(flushes_after_fatal, 1u);
  EXPECT_EQ(lines[1].level, Level::Info);  // the prefix is compared byte for byte
  EXPECT_EQ(lines[2].level, Level::Info);
  EXPECT_EQ(lines[2].message, "OVAudioCapture: engine started \xEF\xBF\xBD");
}

TEST(NativeLogBridge, NativeTextsAreRedacted) {
  CaptureLog log;
  diagnostics::register_secret("sk-native-secret-12345");
  diagnostics::native_audio_log("OVAudioCapture: key sk-native-secret-12345 leaked");
  ASSERT_EQ(log.lines().size(), 1u);
  // Only the absence of the registered text is checked, so what replaces it is free to change.
  EXPECT_EQ(log.lines()[0].message.find("sk-native-secret-12345"), std::string::npos);
}

TEST(NativeLogBridge, PollReportsOnlyFailuresSinceThePreviousPoll) {
  CaptureLog log;
  ov_audio_capture_take_conversion_errors(nullptr);
  diagnostics::poll_native_conversion_errors();
  EXPECT_TRUE(log.lines().empty());

  // Each poll takes the count with it: three failures give count=3, the single later one gives
  // count=1 and not 4, and the third poll finds zero and adds no line.
  for (int i = 0; i < 3; ++i) audio::native::record_conversion_error(-2);
  diagnostics::poll_native_conversion_errors();
  audio::native::record_conversion_error(-1718449215);
  diagnostics::poll_native_conversion_errors();
  diagnostics::poll_native_conversion_errors();

  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, Level::Error);
  EXPECT_EQ(lines[0].target, "audio.native");
  EXPECT_EQ(lines[0].message, "microphone conversion failures: count=3 last_os_code=-2");
  EXPECT_EQ(lines[1].message, "microphone conversion failures: count=1 last_os_code=-1718449215");
}

TEST(NativeLogBridge, InstallRoutesNativeLinesAndStartsThePoller) {
  CaptureLog log;
  diagnostics::install_native_audio_log(std::chrono::milliseconds(10));
  audio::native::capture_log("OVAudioCapture: through the bridge");
  audio::native::record_conversion_error(-4);
  // The poller works on its own schedule, so the wait ends as soon as the line appears; the ten
  // seconds only bound a failing run.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!log.contains("count=1 last_os_code=-4") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(log.contains("OVAudioCapture: through the bridge"));
  EXPECT_TRUE(log.contains("microphone conversion failures: count=1 last_os_code=-4"));
  // The logger is process-wide and would otherwise keep sending later tests' native lines through
  // the bridge.
  ov_audio_capture_set_logger(nullptr);
}

}  // namespace
