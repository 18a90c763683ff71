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

namespace {

using namespace std::chrono_literals;

// The program started with HOME = `home` and no backend flag, its standard output read back.
struct Program {
  pid_t pid = -1;
  int out = -1;
  std::string seen;

  explicit Program(const std::filesystem::path& home) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::setenv("HOME", home.c_str(), 1);
      for (const char* v : {"XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) ::unsetenv(v);
      ::execl(ORVENNA_BINARY, "orvenna", static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(fds[1]);
    out = fds[0];
  }
  ~Program() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }

  bool wait_for(const std::string& text, std::chrono::seconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (seen.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return seen.find(text) != std::string::npos;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  // The exit status, or -1 when the program still runs after `limit`.
  int wait_exit(std::chrono::seconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(50ms);
    }
  }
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
