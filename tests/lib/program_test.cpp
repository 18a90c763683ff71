// The program itself, started on the headless backend in a private home folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/app_fixture.hpp"
#include "support/running_program.hpp"

namespace {

// The program on the headless backend.
struct Program : test_support::RunningProgram {
  explicit Program(const std::filesystem::path& home) : RunningProgram(ORVENNA_BINARY, home, {"--headless"}) {}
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

// Runs the program to its end with `args`, HOME set to `home` (unset when empty); returns the exit
// status (128 + signal when killed) and what it wrote to standard error.
std::pair<int, std::string> run_to_exit(const std::vector<std::string>& args, const std::string& home) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 2);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    if (home.empty())
      ::unsetenv("HOME");
    else
      ::setenv("HOME", home.c_str(), 1);
    for (const char* v : {"XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) ::unsetenv(v);
    std::vector<char*> argv{const_cast<char*>("orvenna")};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(ORVENNA_BINARY, argv.data());
    std::_Exit(127);
  }
  ::close(fds[1]);
  std::string err;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), err};
}

// What the machine refuses at start is the user's to fix: one line and status 2, never an abort.
TEST(Program, StartRefusedByTheMachineEndsWithOneLineAndStatusTwo) {
  auto home = test_support::make_temp_dir();
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  struct Case {
    std::vector<std::string> args;
    std::string home;
    std::string line;
  } cases[] = {
      {{"--browser", "--port", port}, home.string(), "orvenna: cannot listen on 127.0.0.1:" + port + ": "},
      {{"--headless"}, "", "orvenna: failed to build the application: unknown path: no home folder\n"},
      {{"--headless"}, "relative/home", "orvenna: failed to build the application: unknown path: no home folder\n"},
  };
  for (const auto& c : cases) {
    auto [code, err] = run_to_exit(c.args, c.home);
    EXPECT_EQ(code, 2) << c.line << err;
    EXPECT_EQ(err.rfind(c.line, 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  ::close(taken);
  std::filesystem::remove_all(home);
}

}  // namespace
