/*
 * Runs a whole self-update across real processes. A loopback server offers the signed package, a
 * forked child becomes the probe copied into a temporary tree, and the program started after the
 * update writes a report. The parent sees only the exit status and the files on disk, so every
 * check reads one of those. The round is played twice, with a usable log folder and with one that
 * cannot be created.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/webview/json.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "updates/kit.hpp"

namespace {

using namespace updates_test;
using test_support::HttpReply;

// A 1.0.17 tree whose program updates itself from a loopback feed to a signed 1.0.18 package and
// starts again as the 1.0.18 program, the one the swapped tree holds.
TEST(UpdateEndToEnd, TheInstalledProgramRestartsAsTheNewVersion) {
  test_support::TempDir temp("ov-e2e");
  Signer key(temp.path() / "key");
  const std::string package_bytes =
      gzip(tar({dir("bin"), file("bin/orvenna", slurp(UPDATE_REPORT), 0755), file("VERSION", "1.0.18\n")}));
  const std::string signature = key.sign(package_bytes);
  test_support::FakeHttpServer server(test_support::TlsMode::Localhost);
  server.set_handler([&](const test_support::HttpRequest& r) {
    if (r.target == "/pkg") return HttpReply{.body = package_bytes};
    return HttpReply::json(
        200, platform::webview::Json{{"version", "1.0.18"},
                                     {"platforms",
                                      {{"linux-x86_64", {{"url", server.url("/pkg")}, {"signature", b64(signature)}}}}}}
                 .dump());
  });
  for (bool log_folder_ok : {true, false}) {
    const auto home = temp.path() / (log_folder_ok ? "ok" : "no-log");
    const auto root = home / "opt" / "orvenna";
    fs::create_directories(root / "bin");
    fs::copy_file(UPDATE_PROBE, root / "bin" / "orvenna");
    spit(root / "VERSION", "1.0.17\n");
    // A regular file cannot have children, so blocker/logs can never be made; the update must
    // still succeed without its log.
    spit(home / "blocker", "a file where the log folder's parent should be");
    const auto logs = log_folder_ok ? home / "logs" : home / "blocker" / "logs";
    const auto report = home / "report.txt";
    // The strings are built before the fork, which leaves the child nothing to do but exec.
    const std::string program = (root / "bin" / "orvenna").string(), feed = server.url("/feed"), pubkey = key.pubkey(),
                      log_text = logs.string(), report_text = report.string();
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(program.c_str(), "orvenna", feed.c_str(), pubkey.c_str(), log_text.c_str(), report_text.c_str(),
              static_cast<char*>(nullptr));
      // Reached only if execl fails. _Exit skips the exit handlers and buffers copied from the
      // test process, and 127 fails the status check below.
      std::_Exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << log_folder_ok;
    EXPECT_EQ(slurp(report), "version=1.0.18\nargs=" + feed + " <key> " + log_text + " " + report_text +
                                 "\nfds=0,1,2,\nstdin=/dev/null\nstdout=/dev/null\n")
        << log_folder_ok;
    if (log_folder_ok) {
      EXPECT_EQ(slurp(logs / "relaunch-error.log"), "report stderr\n");
    }
    EXPECT_EQ(slurp(root / "VERSION"), "1.0.18\n");
    // One entry under opt means that no staging copy or old tree stays beside the swapped one.
    EXPECT_EQ(std::distance(fs::directory_iterator(home / "opt"), fs::directory_iterator()), 1);
  }
}

}  // namespace
