#include "relaunch/relaunch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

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
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    std::_Exit(99);  // finish() never returns
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct RelaunchTest : ::testing::Test {
  std::filesystem::path dir = test_support::make_temp_dir();
  ~RelaunchTest() override { std::filesystem::remove_all(dir); }
};

TEST(RelaunchBundle, FoundOnlyInTheBundleLayout) {
  struct Case {
    const char* exe;
    std::optional<std::filesystem::path> bundle;
  };
  const std::vector<Case> cases = {
      {"/Applications/X.app/Contents/MacOS/X", "/Applications/X.app"},
      {"/tmp/build/X", std::nullopt},
      {"/Applications/X.app/Contents/Resources/X", std::nullopt},
      {"/Applications/X.App/Contents/MacOS/X", std::nullopt},
      {"/Applications/X.app/contents/MacOS/X", std::nullopt},
      {"/X", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Relaunch::bundle_of(c.exe), c.bundle) << c.exe;
  // This test program does not run from a bundle.
  EXPECT_FALSE(Relaunch::create().bundle());
}

TEST_F(RelaunchTest, WithoutRequestTheProcessEndsWithTheLoopCode) {
  EXPECT_EQ(in_child([] { Relaunch(std::nullopt).finish(0); }), 0);
  EXPECT_EQ(in_child([] { Relaunch(std::nullopt).finish(7); }), 7);
}

TEST_F(RelaunchTest, ARequestReExecutesTheProgramWithItsArgumentsAndStderrInThePrivateLog) {
  const auto out = dir / "args.txt";
  const auto logs = dir / "state" / "logs";
  int status = in_child([&] {
    relaunch::Command cmd{"/bin/sh",
                          {"sh", "-c", "printf '%s|' \"$@\" > \"$0\"; echo restarted-stderr >&2; exit 5", out.string(),
                           "--headless", "a b"}};
    Relaunch original(std::nullopt, cmd);
    Relaunch registered = original;  // the copy the update installation reaches
    registered.request(logs);
    original.finish(0);
  });
  EXPECT_EQ(status, 5);  // the exit status of the new program image
  EXPECT_EQ(slurp(out), "--headless|a b|");
  EXPECT_EQ(slurp(logs / "relaunch-error.log"), "restarted-stderr\n");
  struct stat st {};
  ASSERT_EQ(::stat((logs / "relaunch-error.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RelaunchTest, ExecFailureIsWrittenToTheErrorLogAndEndsWithStatusOne) {
  const auto logs = dir / "logs";
  int status = in_child([&] {
    Relaunch r(std::nullopt, relaunch::Command{dir / "missing-program", {"missing-program"}});
    r.request(logs);
    r.finish(0);
  });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(slurp(logs / "relaunch-error.log"),
            "could not restart the application: No such file or directory (os error 2)\n");
}

TEST_F(RelaunchTest, ARequestWhoseErrorLogCannotBeOpenedStillRelaunches) {
  std::ofstream(dir / "not-a-folder") << "x";
  const auto out = dir / "ran.txt";
  int status = in_child([&] {
    Relaunch r(std::nullopt, relaunch::Command{"/bin/sh", {"sh", "-c", "echo ran > \"$0\"", out.string()}});
    r.request(dir / "not-a-folder" / "logs");
    if (!r.requested()) std::_Exit(42);
    r.finish(0);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(slurp(out), "ran\n");
}

}  // namespace
