// The program itself, started on the headless backend in a private home folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/app_fixture.hpp"

namespace {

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
      ::unsetenv("XDG_STATE_HOME");
      ::unsetenv("XDG_DATA_HOME");
      ::unsetenv("XDG_CACHE_HOME");
      ::execl(ORVENNA_BINARY, "orvenna", "--headless", static_cast<char*>(nullptr));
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

  // Reads standard output until `text` appears (or 10 s pass).
  bool wait_for(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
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

  int wait_exit() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

TEST(Program, HeadlessStartsLogsAndEndsWithZeroOnTerminationSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto home = test_support::make_temp_dir();
    {
      Program p(home);
      ASSERT_TRUE(p.wait_for("webview overlay load Finished")) << p.seen;
      EXPECT_NE(p.seen.find("[app] Orvenna 1.0.17 starting pid=" + std::to_string(p.pid)), std::string::npos) << p.seen;
      ::kill(p.pid, sig);
      EXPECT_EQ(p.wait_exit(), 0) << sig;
    }
    // The log file went to the user's state folder.
    EXPECT_TRUE(std::filesystem::exists(home / ".local/state/app.orvenna.desktop/Orvenna.log"));
    std::filesystem::remove_all(home);
  }
}

}  // namespace
