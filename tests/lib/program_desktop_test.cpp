// The program on a desktop (scripts/with-display gives the run its own X server and session bus):
// one instance per user, and the framework's quit key.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/app_fixture.hpp"
#include "support/running_program.hpp"

namespace {

using namespace std::chrono_literals;

// The program with no backend flag: on a display it opens its windows.
struct Program : test_support::RunningProgram {
  explicit Program(const std::filesystem::path& home) : RunningProgram(ORVENNA_BINARY, home, {}) {}
};

// The first line a shell command prints.
std::string output_of(const std::string& command) {
  std::string text;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) text += buf;
    ::pclose(p);
  }
  if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  return text;
}

// The id of the one shown window of the program `pid` (the overlay starts hidden, and the page
// retitles the main window by its interface language).
std::string shown_main_window(pid_t pid) {
  return output_of("timeout 10 xdotool search --sync --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null");
}

TEST(ProgramOnADesktop, ASecondLaunchBringsBackTheMainWindowAndEndsWithZero) {
  auto home = test_support::make_temp_dir();
  Program first(home);
  ASSERT_TRUE(first.wait_for("webview main load Finished")) << first.seen;
  const std::string main = shown_main_window(first.pid);
  ASSERT_FALSE(main.empty());
  ASSERT_EQ(std::system(("xdotool windowunmap --sync " + main).c_str()), 0);
  ASSERT_TRUE(output_of("xdotool search --onlyvisible --pid " + std::to_string(first.pid)).empty());

  Program second(home);
  EXPECT_EQ(second.wait_exit(), 0) << second.seen;
  EXPECT_EQ(second.seen.find("webview main load"), std::string::npos) << second.seen;
  // The running one shows its main window again and gives it the keyboard.
  EXPECT_EQ(shown_main_window(first.pid), main);
  for (int i = 0; i < 50 && output_of("xdotool getwindowfocus") != main; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(output_of("xdotool getwindowfocus"), main);
  EXPECT_EQ(first.wait_exit(0s), -1);  // still running
  std::filesystem::remove_all(home);
}

TEST(ProgramOnADesktop, CtrlQQuitsWithZero) {
  auto home = test_support::make_temp_dir();
  Program p(home);
  ASSERT_TRUE(p.wait_for("webview overlay load Finished")) << p.seen;
  const std::string main = shown_main_window(p.pid);
  ASSERT_FALSE(main.empty());
  ASSERT_EQ(std::system(("xdotool windowfocus --sync " + main + " key --clearmodifiers ctrl+q").c_str()), 0);
  EXPECT_EQ(p.wait_exit(), 0) << p.seen;
  std::filesystem::remove_all(home);
}

}  // namespace
