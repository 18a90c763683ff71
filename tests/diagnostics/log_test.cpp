/*
 * Exercises the process-wide logger through real files in a temporary folder. LogFolder's start()
 * opens the logger with a clock that the test controls, records go in through info(), warn() and
 * the like, and the tests read back Orvenna.log and the dated files that rotation leaves beside
 * it. Together they pin the line layout, redaction, the INFO filter, file permissions, the size
 * limit and the cap of eight dated files. CaptureLog watches the same records in memory.
 */
#include "diagnostics/log.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/capture_log.hpp"
#include "diagnostics/redact.hpp"
#include "error/ov_error.hpp"
#include "platform/audio/realtime.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using diagnostics::Level;
using diagnostics::LocalTime;

constexpr LocalTime kNoon{2026, 12, 16, 9, 24, 41};
constexpr std::uint64_t kMax = diagnostics::kMaxLogFileBytes;

class LogFolder : public ::testing::Test {
 protected:
  // Runs even when an ASSERT has left the test early, and before the fixture's members are
  // destroyed, so the logger is closed while temp_ still exists.
  void TearDown() override { diagnostics::shutdown_logging(); }

  // The default clock stands still at kNoon, which makes timestamps and rotated file names exact
  // strings; a test that needs time to pass hands in its own.
  void start(diagnostics::Clock clock = [] { return kNoon; }) {
    diagnostics::init_logging(
        {.folder = dir_, .product_name = "Orvenna", .clock = std::move(clock), .to_stdout = false});
  }

  fs::path active() const { return dir_ / "Orvenna.log"; }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Returns everything in the folder except the active file, so a foreign file such as
  // relaunch-error.log is counted too. Sorting is needed because directory_iterator gives no fixed
  // order.
  std::vector<std::string> dated() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string n = e.path().filename().string();
      if (n != "Orvenna.log") names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Creates or empties the file, then sets its length without writing the bytes, which is a cheap
  // way to get a file at the size limit. The added content reads as zeros.
  static void make_file(const fs::path& p, std::uint64_t size) {
    std::ofstream(p, std::ios::binary).close();
    fs::resize_file(p, size);
  }

  test_support::TempDir temp_{"ov-log"};
  fs::path dir_ = temp_.path();
};

TEST(LogLine, ALineFromAThreadUnderTheRealTimeMarkIsReported) {
  platform::audio::realtime::clear_violations();
  {
    platform::audio::realtime::Scope mark;
    diagnostics::write(diagnostics::Level::Error, "audio", "from a render callback");
  }
  const auto calls = platform::audio::realtime::violations();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "the application logger"), calls.end());
}

TEST(LogLine, Layout) {
  EXPECT_EQ(diagnostics::format_line(kNoon, Level::Info, "command", "op=1 command=bridge_start started"),
            "[2026-12-16][09:24:41][INFO][command] op=1 command=bridge_start started");
  // The year is padded to four digits, 999 becoming 0999, and an empty message still leaves the
  // space after the target.
  EXPECT_EQ(diagnostics::format_line({999, 1, 2, 3, 4, 5}, Level::Error, "panic", ""),
            "[0999-01-02][03:04:05][ERROR][panic] ");
  const std::pair<Level, const char*> names[] = {{Level::Error, "ERROR"},
                                                 {Level::Warn, "WARN"},
                                                 {Level::Info, "INFO"},
                                                 {Level::Debug, "DEBUG"},
                                                 {Level::Trace, "TRACE"}};
  for (auto [level, name] : names) EXPECT_EQ(diagnostics::level_name(level), name);
}

TEST_F(LogFolder, RecordsAreRedactedOneLineAndFilteredAtInfo) {
  // A bare key= is not among the credential names that the redaction patterns know, so the value
  // disappears only because it was registered here, ahead of the record.
  diagnostics::register_secret("sk-logline-91x");
  start();
  diagnostics::testing::CaptureLog capture;
  diagnostics::info("pipeline", "first\nsecond key=sk-logline-91x");
  diagnostics::debug("pipeline", "not written {}", 1);
  diagnostics::log(Level::Trace, "pipeline", "not written either");
  diagnostics::warn("svc\nx", "w {}", 2);
  diagnostics::error("command", "e");

  const std::string expected =
      "[2026-12-16][09:24:41][INFO][pipeline] first\\nsecond key=[redacted]\n"
      "[2026-12-16][09:24:41][WARN][svc\\nx] w 2\n"
      "[2026-12-16][09:24:41][ERROR][command] e\n";
  EXPECT_EQ(read(active()), expected);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].line + "\n", expected.substr(0, expected.find('\n') + 1));
  EXPECT_EQ(lines[1].target, "svc\\nx");
  EXPECT_EQ(lines[2].level, Level::Error);
  EXPECT_FALSE(diagnostics::enabled(Level::Debug));
}

TEST_F(LogFolder, AppendsToAnExistingFile) {
  std::ofstream(active()) << "earlier\n";
  start();
  diagnostics::info("app", "later");
  EXPECT_EQ(read(active()), "earlier\n[2026-12-16][09:24:41][INFO][app] later\n");
  EXPECT_TRUE(dated().empty());
}

// The log holds what the page sends: other local users must not read it, also when an earlier run
// left the folder and the file open to them.
TEST_F(LogFolder, FolderAndFilesArePrivate) {
  // Masks out the file type bits, leaving the nine permission bits to compare with 0700 or 0600.
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  const fs::path fresh = dir_ / "new" / "logs";
  // No product name is given, and the file is still expected as Orvenna.log. Neither new nor logs
  // exists yet, so both folders are created by this call.
  diagnostics::init_logging({.folder = fresh, .clock = [] { return kNoon; }, .to_stdout = false});
  diagnostics::info("app", "line");
  diagnostics::shutdown_logging();
  EXPECT_EQ(mode(dir_ / "new"), 0700u);
  EXPECT_EQ(mode(fresh), 0700u);
  EXPECT_EQ(mode(fresh / "Orvenna.log"), 0600u);

  const fs::path old = dir_ / "old";
  fs::create_directories(old);
  std::ofstream(old / "Orvenna.log") << "earlier\n";
  fs::permissions(old, fs::perms(0755));
  fs::permissions(old / "Orvenna.log", fs::perms(0644));
  diagnostics::init_logging({.folder = old, .clock = [] { return kNoon; }, .to_stdout = false});
  EXPECT_EQ(mode(old), 0700u);
  EXPECT_EQ(mode(old / "Orvenna.log"), 0600u);
}

TEST_F(LogFolder, FolderOrFileThatCannotBeCreatedFailsStart) {
  make_file(dir_ / "plain-file", 0);
  try {
    diagnostics::init_logging({.folder = dir_ / "plain-file" / "logs", .clock = {}, .to_stdout = false});
    FAIL() << "expected an error";
  } catch (const OvError& e) {
    EXPECT_NE(e.display().find("log folder"), std::string::npos) << e.display();
  }
  fs::create_directories(dir_ / "blocked" / "Orvenna.log");  // the active file's name is taken by a folder
  try {
    diagnostics::init_logging({.folder = dir_ / "blocked", .clock = {}, .to_stdout = false});
    FAIL() << "expected an error";
  } catch (const OvError& e) {
    EXPECT_NE(e.display().find("log file"), std::string::npos) << e.display();
  }
}

TEST_F(LogFolder, FullFileAtStartIsRotatedBeforeTheFirstLine) {
  make_file(active(), kMax);
  start();
  EXPECT_EQ(dated(), std::vector<std::string>{"Orvenna_2026-12-16_09-24-41.log"});
  EXPECT_EQ(fs::file_size(active()), 0u);
  diagnostics::info("app", "x");
  EXPECT_EQ(read(active()), "[2026-12-16][09:24:41][INFO][app] x\n");
  EXPECT_EQ(fs::file_size(dir_ / "Orvenna_2026-12-16_09-24-41.log"), kMax);
}

TEST_F(LogFolder, StartKeepsAtMostEightDatedFiles) {
  for (int d = 1; d <= 10; ++d) make_file(dir_ / fmt::format("Orvenna_2026-01-{:02}_00-00-00.log", d), 1);
  make_file(dir_ / "relaunch-error.log", 1);  // not ours to touch
  start();
  const auto names = dated();
  // Ten dated files shrink to eight, losing January 1 and 2, and the foreign file makes nine. It
  // sorts last because capitals come before small letters.
  ASSERT_EQ(names.size(), 9u);
  EXPECT_EQ(names.front(), "Orvenna_2026-01-03_00-00-00.log");
  EXPECT_EQ(names.back(), "relaunch-error.log");
}

TEST_F(LogFolder, RotatesOnlyWhenAWriteWouldPassTheLimit) {
  // The line is 39 bytes with its line break, so the file starts at kMax - 39 and the first record
  // fills it to exactly kMax. The next one would pass the limit and goes to a fresh file.
  const std::string line = diagnostics::format_line(kNoon, Level::Info, "app", "fits") + "\n";
  make_file(active(), kMax - line.size());
  start();
  diagnostics::info("app", "fits");  // reaches the limit exactly: no rotation
  EXPECT_EQ(fs::file_size(active()), kMax);
  EXPECT_TRUE(dated().empty());
  diagnostics::info("app", "next");
  EXPECT_EQ(dated(), std::vector<std::string>{"Orvenna_2026-12-16_09-24-41.log"});
  EXPECT_EQ(read(active()), "[2026-12-16][09:24:41][INFO][app] next\n");
}

TEST_F(LogFolder, RotationWithEightDatedFilesDropsTheOldest) {
  for (int d = 1; d <= 8; ++d) make_file(dir_ / fmt::format("Orvenna_2026-01-{:02}_00-00-00.log", d), 1);
  // With five bytes of room the file is not yet full, so start() leaves it alone. The record is
  // longer than that and forces the rotation, which makes a ninth dated file and costs January 1.
  make_file(active(), kMax - 5);
  start();
  ASSERT_EQ(dated().size(), 8u);
  diagnostics::info("app", "rotate now");
  const auto names = dated();
  ASSERT_EQ(names.size(), 8u);
  EXPECT_EQ(names.front(), "Orvenna_2026-01-02_00-00-00.log");
  EXPECT_EQ(names.back(), "Orvenna_2026-12-16_09-24-41.log");
  EXPECT_EQ(read(active()), "[2026-12-16][09:24:41][INFO][app] rotate now\n");
}

TEST_F(LogFolder, RotationsWithinOneSecondGetACounterAndAgeInOrder) {
  // Ten rotations under a clock that never moves: the counter keeps names apart, and pruning
  // removes the oldest by counter (2 after 10 in text order, but older).
  start();
  for (int i = 0; i < 10; ++i) {
    // The open file is grown from outside the logger, so rotation here depends on the file's real
    // size and not on a tally of bytes logged. The first rotation takes the plain dated name and
    // the next nine take _1 to _9; of these ten, the plain one and _1 are pruned.
    make_file(active(), kMax);
    diagnostics::info("app", "r{}", i);
  }
  const auto names = dated();
  ASSERT_EQ(names.size(), 8u);
  std::set<std::string> got(names.begin(), names.end());
  for (int n = 2; n <= 9; ++n) EXPECT_TRUE(got.count(fmt::format("Orvenna_2026-12-16_09-24-41_{}.log", n))) << n;
  EXPECT_EQ(read(active()), "[2026-12-16][09:24:41][INFO][app] r9\n");
}

TEST_F(LogFolder, ConcurrentWritersAcrossRotationsLoseNoLine) {
  std::atomic<int> second{0};
  // Time moves on one second per call, wrapping after 59 to stay a valid field. The counter is
  // atomic because the clock may be called from whichever thread is writing.
  start([&] { return LocalTime{2026, 12, 16, 10, 0, second.fetch_add(1) % 60}; });
  constexpr int kThreads = 4;
  constexpr int kPerThread = 700;
  const std::string pad(4000, 'p');  // about 11 MB in all: two rotations
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) diagnostics::info("stress", "t={} i={} {}", t, i, pad);
    });
  }
  for (auto& th : threads) th.join();

  std::vector<std::string> files = dated();
  files.push_back("Orvenna.log");
  std::set<std::string> seen;
  std::size_t total = 0;
  for (const auto& f : files) {
    EXPECT_LE(fs::file_size(dir_ / f), kMax) << f;
    std::istringstream in(read(dir_ / f));
    for (std::string l; std::getline(in, l);) {
      const auto at = l.find("][INFO][stress] t=");
      ASSERT_NE(at, std::string::npos) << l.substr(0, 80);
      ASSERT_EQ(l.substr(l.size() - pad.size()), pad);
      // Cuts off the timestamp and the padding, leaving a key that holds the thread and loop
      // numbers, such as t=2 i=15, and is unique per record.
      seen.insert(l.substr(at, l.size() - at - pad.size()));
      ++total;
    }
  }
  EXPECT_GE(files.size(), 3u);
  // 4 * 700 = 2800 lines must be found, with as many distinct keys. The total alone would miss one
  // line lost and another written twice; the set catches that.
  EXPECT_EQ(total, static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(seen.size(), total);
}

TEST(CaptureLog, RecordsWhileAliveFromAnyThread) {
  diagnostics::testing::CaptureLog outer;
  {
    diagnostics::testing::CaptureLog inner;
    std::thread([] { diagnostics::info("t", "from a thread"); }).join();
    diagnostics::flush();
    EXPECT_EQ(inner.messages("t"), std::vector<std::string>{"from a thread"});
    EXPECT_TRUE(inner.contains("a thread"));
    EXPECT_EQ(inner.flushes(), 1u);
  }
  diagnostics::info("t", "after inner");
  // Captures nest: the outer one recorded the thread's line while inner was alive and goes on
  // recording after inner is gone.
  EXPECT_EQ(outer.messages(), (std::vector<std::string>{"from a thread", "after inner"}));
  outer.clear();
  EXPECT_TRUE(outer.lines().empty());
}

}  // namespace
