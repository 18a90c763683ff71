/*
 * Checks relaunching in real child processes, because finish() ends or replaces the process that
 * calls it. Several cases fork, call request() and then finish() in the child, and let the parent
 * judge the exit status and the files left in a temporary folder. The last case runs the separate
 * probe program instead and steers it through two pipes and a loopback port, which brings in an
 * inherited listening socket and a program file that changes while it runs.
 */
#include "relaunch/relaunch.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/app_fixture.hpp"

namespace {

using relaunch::Relaunch;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs `body` in a child process and returns its exit status (-1 when it did not exit normally).
template <class F>
int in_child(F body) {
  // Text still buffered at the fork would exist in both processes and could be printed twice.
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    // 99 is a status no test expects, so a body that returned by mistake shows up as a failure.
    // _Exit also skips the exit handlers inherited from the test program.
    std::_Exit(99);  // finish() never returns
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives each test its own folder. Only the parent should remove it: a child that leaves through
// _Exit runs no destructor, so its files remain for the assertions.
struct RelaunchTest : ::testing::Test {
  std::filesystem::path dir = test_support::make_temp_dir();
  ~RelaunchTest() override { std::filesystem::remove_all(dir); }
};

TEST_F(RelaunchTest, TheInstallTreeIsFoundOnlyInItsLayout) {
  // No executable is created, so the answer has to come from the shape of the path and the VERSION
  // file alone.
  for (const char* root : {"tree", "bare", "lib-tree"}) std::filesystem::create_directories(dir / root / "bin");
  std::ofstream(dir / "tree" / "VERSION") << "1.0.17\n";
  std::ofstream(dir / "lib-tree" / "VERSION") << "1.0.17\n";
  struct Case {
    std::filesystem::path exe;
    std::optional<std::filesystem::path> root;
  };
  // The first row meets every condition and yields the folder above bin. The lib-tree row has a
  // VERSION, so only its folder name can rule it out, and the last row has no bin folder above the
  // program at all.
  const std::vector<Case> cases = {
      {dir / "tree" / "bin" / "orvenna", dir / "tree"},
      {dir / "bare" / "bin" / "orvenna", std::nullopt},      // no VERSION: a build tree
      {dir / "lib-tree" / "lib" / "orvenna", std::nullopt},  // not in bin/
      {dir / "tree" / "bin" / "other", std::nullopt},        // another program
      {"/orvenna", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Relaunch::bundle_of(c.exe), c.root) << c.exe;
  // This test program does not run from an install tree.
  EXPECT_FALSE(Relaunch::create().bundle());
}

TEST_F(RelaunchTest, WithoutRequestTheProcessEndsWithTheLoopCode) {
  // Two different codes show that the argument of finish() is passed on, not replaced by a fixed
  // status.
  EXPECT_EQ(in_child([] { Relaunch(std::nullopt).finish(0); }), 0);
  EXPECT_EQ(in_child([] { Relaunch(std::nullopt).finish(7); }), 7);
}

TEST_F(RelaunchTest, ARequestReExecutesTheProgramWithItsArgumentsAndStderrInThePrivateLog) {
  const auto out = dir / "args.txt";
  // Neither state nor logs exists yet, so the log can only appear if the missing folders are
  // created along the way.
  const auto logs = dir / "state" / "logs";
  int status = in_child([&] {
    // With sh -c, the first argument after the script becomes $0, here the output path, and the
    // rest become "$@". printf repeats its format per argument, so "--headless|a b|" proves that
    // "a b" arrived as one argument and was not split at the space.
    relaunch::Command cmd{"/bin/sh",
                          {"sh", "-c", "printf '%s|' \"$@\" > \"$0\"; echo restarted-stderr >&2; exit 5", out.string(),
                           "--headless", "a b"}};
    Relaunch original(std::nullopt, cmd);
    Relaunch registered = original;  // the copy the update installation reaches
    // The request is made on one copy and finished on the other, so copies must share the request.
    // With separate state, finish(0) would end with 0 and write nothing.
    registered.request(logs);
    original.finish(0);
  });
  EXPECT_EQ(status, 5);  // the exit status of the new program image
  EXPECT_EQ(slurp(out), "--headless|a b|");
  EXPECT_EQ(slurp(logs / "relaunch-error.log"), "restarted-stderr\n");
  struct stat st {};
  ASSERT_EQ(::stat((logs / "relaunch-error.log").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RelaunchTest, ExecFailureIsWrittenToTheErrorLogAndEndsWithStatusOne) {
  const auto logs = dir / "logs";
  int status = in_child([&] {
    // The program does not exist, so exec fails with error 2. The status must then be 1 although
    // finish() was given 0.
    Relaunch r(std::nullopt, relaunch::Command{dir / "missing-program", {"missing-program"}});
    r.request(logs);
    r.finish(0);
  });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(slurp(logs / "relaunch-error.log"),
            "could not restart the application: No such file or directory (os error 2)\n");
}

TEST_F(RelaunchTest, ARequestWhoseErrorLogCannotBeOpenedStillRelaunches) {
  // A plain file stands where a folder is needed, so "logs" cannot be created below it.
  std::ofstream(dir / "not-a-folder") << "x";
  const auto out = dir / "ran.txt";
  int status = in_child([&] {
    Relaunch r(std::nullopt, relaunch::Command{"/bin/sh", {"sh", "-c", "echo ran > \"$0\"", out.string()}});
    r.request(dir / "not-a-folder" / "logs");
    // 42 tells a request that was dropped because of the log apart from a relaunch that failed
    // later.
    if (!r.requested()) std::_Exit(42);
    r.finish(0);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(slurp(out), "ran\n");
}

// A loopback port that was free a moment ago.
int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which makes bind pick a free one; getsockname then reads back which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

// What one connection to the port reads, or "" when nothing answers.
std::string ask(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string got;
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    pollfd p{s, POLLIN, 0};
    char buf[64];
    ssize_t n = 0;
    // Reading ends when the peer closes, on an error, or after 2 seconds without data, so a silent
    // peer cannot hang the test.
    while (::poll(&p, 1, 2000) > 0 && (n = ::read(s, buf, sizeof buf)) > 0)
      got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(s);
  return got;
}

// A copy of the probe program starts, holds a listening socket on a fixed port, and asks for a
// relaunch; with the file replaced by rename meanwhile (as an update does) or left in place.
TEST_F(RelaunchTest, TheNewStartRunsAfterAnUpdateAndBindsThePortTheOldOneHeld) {
  for (bool replaced : {true, false}) {
    const auto home = dir / (replaced ? "replaced" : "in-place");
    const auto program = home / "probe";
    std::filesystem::create_directories(home / "state");
    std::filesystem::copy_file(RELAUNCH_PROBE, program);
    const int port = free_port();
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the probe. The copies that dup2 makes on
    // descriptors 0 and 1 do not carry the flag, so those two survive the exec.
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const std::string state = (home / "state").string(), port_text = std::to_string(port);
      ::execl(program.c_str(), "probe", state.c_str(), port_text.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    char ready[6] = {};
    // By the time it says "ready" the probe has written "ran" and is listening, so the replacement
    // below hits a running program.
    ASSERT_EQ(::read(out[0], ready, 6), 6);
    ASSERT_EQ(std::string(ready, 6), "ready\n");
    if (replaced) {
      // The copy is made under another name and renamed over the old one: the running process
      // keeps its old file, while the path leads to the new one.
      std::filesystem::copy_file(RELAUNCH_PROBE, home / "probe.new");
      std::filesystem::rename(home / "probe.new", program);
    }
    // This newline ends the probe's wait on standard input and sets off the relaunch.
    ASSERT_EQ(::write(in[1], "\n", 1), 1);
    // The new start says so in its folder before it listens; only then is the port its own.
    for (int i = 0; i < 1000 && !std::filesystem::exists(home / "state" / "relaunched"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The marker file is written before the port is bound, so early connections may be refused. Up
    // to 100 tries, 20 ms apart, bridge that gap.
    std::string answer;
    for (int i = 0; i < 100 && answer.empty(); ++i) {
      answer = ask(port);
      if (answer.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(answer, "relaunched\n") << (replaced ? "replaced" : "in place") << ": "
                                      << slurp(home / "state" / "logs" / "relaunch-error.log");
    // The relaunched program keeps the process id, so waiting for the first child yields the
    // second run's status. It would be 4 if the port could not be bound again.
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(in[1]);
    ::close(out[0]);
  }
}

}  // namespace
