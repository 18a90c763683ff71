/*
 * Drives the update workflows of a headless application against a loopback feed, a temporary
 * installed tree and a stepped clock. The fixture publishes a signed release, and the tests then
 * change the feed, the package or the audio state and call check, download, install or the
 * background loop. Results are read from three sides: the returned status, the events the
 * application sent and the requests the server received. Server replies and recorded events share
 * one mutex, because they may be touched off the test's own thread. Derived fixtures alter the
 * environment before the workflows receive it.
 */
#include "updates/workflows.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "relaunch/relaunch.hpp"
#include "state/app_state.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "updates/kit.hpp"

namespace {

using namespace updates_test;
using test_support::FakeHttpServer;
using test_support::HttpReply;
using Json = platform::webview::Json;
namespace wv = platform::webview;

// One update event as the listener received it.
struct Published {
  Json status;
  std::chrono::milliseconds at;  // the fake clock's reading when it was sent
};

// Each test starts from an installed 1.0.17 tree and a feed that offers 1.0.18. The server
// handler, the clock and the event listener all capture this fixture, so no update work may still
// be running when it is destroyed.
struct UpdatesTest : test_support::AppFixture {
  FakeHttpServer server{test_support::TlsMode::Localhost};
  Signer key{dir / "key"};
  fs::path root = dir / "opt" / "orvenna";
  // Guards feed, pkg and events; hold it for any direct access to them.
  std::mutex mu;
  HttpReply feed;
  HttpReply pkg;
  std::vector<Published> events;
  // Moves only when the workflows read the time, which makes the spacing of events independent of
  // the machine's speed.
  std::atomic<std::int64_t> clock_ms{1'000'000};
  // Shared with the application, so a test can hold its lifecycle lock or set its phase and have
  // install see that.
  std::shared_ptr<state::AppState> audio = std::make_shared<state::AppState>();
  wv::AppHandle app{nullptr};

  void SetUp() override {
    test_support::trust_test_ca();
    fs::create_directories(root / "bin");
    spit(root / "bin" / "orvenna", "old program");
    spit(root / "VERSION", "1.0.17\n");
    server.set_handler([this](const test_support::HttpRequest& r) {
      std::lock_guard lock(mu);
      if (r.target == "/linux/updates/latest.json") return feed;
      if (r.target == "/pkg.tar.gz") return pkg;
      return HttpReply{.status = 404};
    });
    serve("1.0.18", package("1.0.18"));
    app = build([&](wv::Builder& b) {
      b.manage(audio);
      // The restart command is a harmless program; the tests only ask whether a relaunch was
      // requested.
      b.manage(relaunch::Relaunch(root, relaunch::Command{"/bin/true", {"true"}}));
    });
    updates::Environment env;
    env.config = wv::plugins::UpdaterConfig{{server.url("/linux/updates/latest.json")}, key.pubkey()};
    // Every reading of the clock moves it on by 40 ms.
    env.timing.now = [this] {
      // fetch_add returns the value before the step: the first reading is 1,000,000 and the next
      // 1,000,040. A gap of 150 ms therefore takes at least four further readings, 160 ms.
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(clock_ms.fetch_add(40)));
    };
    env.timing.download_timeout = std::chrono::seconds(5);
    env.max_package = 16 * 1024 * 1024;
    env.download_folder = dir / "downloads";
    configure(env);
    updates::manage(app, "1.0.17", std::move(env));
    app.listen(std::string(updates::kUpdateEvent), [this](const Json& payload) {
      std::lock_guard lock(mu);
      // load() reads the time without moving it, so recording an event does not disturb the
      // spacing being measured.
      events.push_back({payload, std::chrono::milliseconds(clock_ms.load())});
    });
  }
  // SetUp calls this after filling in the defaults and before the environment is moved into the
  // workflows, so an override has the last word.
  virtual void configure(updates::Environment&) {}

  // The feed offers `version` with this package, signed by the test key.
  void serve(const std::string& version, const std::string& package_bytes, std::string signature = "") {
    // An empty signature stands for the right one; a test that wants a wrong signature passes its
    // own.
    if (signature.empty()) signature = key.sign(package_bytes);
    // The entry for the other platform leads to a host that cannot resolve, so choosing it by
    // mistake would fail the download.
    Json doc = {{"version", version},
                {"notes", "notes of " + version},
                {"pub_date", "2026-12-01T00:00:00Z"},
                {"platforms",
                 {{"darwin-aarch64", {{"url", "https://elsewhere.invalid/x"}, {"signature", "x"}}},
                  {"linux-x86_64", {{"url", server.url("/pkg.tar.gz")}, {"signature", b64(signature)}}}}}};
    // The feed and the package change under one lock, so no request falls between the new feed and
    // the old package. Signing is done before the lock is taken.
    std::lock_guard lock(mu);
    feed = HttpReply::json(200, doc.dump());
    pkg = HttpReply{.body = package_bytes};
  }
  void set_pkg(HttpReply r) {
    std::lock_guard lock(mu);
    pkg = std::move(r);
  }
  void set_feed(HttpReply r) {
    std::lock_guard lock(mu);
    feed = std::move(r);
  }
  // Returns a copy, so callers can walk the events while more arrive.
  std::vector<Published> seen() {
    std::lock_guard lock(mu);
    return events;
  }
  std::size_t requests_for(const std::string& target) {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.target == target ? 1 : 0;
    return n;
  }
  Json check() { return rt::block_on(updates::check(app)); }
  Json download() { return rt::block_on(updates::update_download(app)); }
  // Runs the download that nobody asked for by hand, then reads its outcome from the shared state.
  Json background() {
    rt::block_on(updates::prefetch_available(app));
    return app.state<updates::UpdateState>().status();
  }
  Json install() { return rt::block_on(updates::install(app)); }
  // Brings the state to a verified package. It uses EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  Json ready() {
    EXPECT_EQ(check()["phase"], "available");
    auto s = download();
    EXPECT_EQ(s["phase"], "ready") << s;
    return s;
  }
};

TEST_F(UpdatesTest, ACheckOffersANewerReleaseWithItsNotesAndDownloadsIt) {
  auto s = check();
  EXPECT_EQ(s, Json::parse(R"({"phase":"available","currentVersion":"1.0.17","version":"1.0.18",
                               "notes":"notes of 1.0.18","downloaded":0,"total":null,"error":null})"));
  auto phases = [&] {
    std::vector<std::string> out;
    for (auto& e : seen()) out.push_back(e.status["phase"]);
    return out;
  };
  EXPECT_EQ(phases(), (std::vector<std::string>{"checking", "available"}));
  s = download();
  EXPECT_EQ(s["phase"], "ready");
  // The package is built anew for the comparison, which relies on package() giving the same size
  // each time.
  EXPECT_EQ(s["downloaded"], package("1.0.18").size());
  EXPECT_EQ(s["total"], package("1.0.18").size());
  EXPECT_EQ(s["error"], nullptr);
  // A release in hand is not checked again.
  const auto feeds = requests_for("/linux/updates/latest.json");
  EXPECT_EQ(check()["phase"], "ready");
  EXPECT_EQ(requests_for("/linux/updates/latest.json"), feeds);
}

TEST_F(UpdatesTest, CheckOutcomes) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* phase;
    Json error;
  };
  const std::vector<Case> cases = {
      {"same version", [&] { serve("1.0.17", package("1.0.17")); }, "current", nullptr},
      {"pre-release", [&] { serve("1.1.0-beta.1", package("1.1.0-beta.1")); }, "current", nullptr},
      {"unparsable version", [&] { serve("1.0.x", package("1.0.18")); }, "error", "check"},
      {"server error", [&] { set_feed(HttpReply{.status = 500}); }, "error", "check"},
      {"not JSON", [&] { set_feed(HttpReply{.body = "<html>"}); }, "error", "check"},
      {"plain-http package",
       [&] { set_feed(HttpReply::json(200, R"({"version":"1.0.18","url":"http://x/p","signature":"eA=="})")); },
       "error", "check"},
      {"top-level package",
       [&] {
         // A feed may also name its one package at the top level, without a platforms table.
         set_feed(HttpReply::json(200, Json{{"version", "1.0.18"},
                                            {"url", server.url("/pkg.tar.gz")},
                                            {"signature", b64(key.sign(package("1.0.18")))}}
                                           .dump()));
       },
       "available", nullptr},
      {"newer again after a failure", [&] { serve("1.0.18", package("1.0.18")); }, "available", nullptr},
  };
  // All rows run on the same state, so each check starts from the outcome of the row before and
  // must clear what that left.
  for (const auto& c : cases) {
    c.arrange();
    auto s = check();
    EXPECT_EQ(s["phase"], c.phase) << c.name;
    EXPECT_EQ(s["error"], c.error) << c.name;
    // Starting a check clears the version and a failure does not bring it back, so only an
    // available release shows one.
    EXPECT_EQ(s["version"].is_null(), std::string(c.phase) != "available") << c.name;
  }
}

TEST_F(UpdatesTest, ABusyGateAnswersAtOnceWithoutChanges) {
  // Held until the test ends, so each call below finds the gate taken and must return the current
  // status.
  auto busy = app.state<updates::UpdateState>().try_busy();
  ASSERT_TRUE(busy);
  const Json idle = app.state<updates::UpdateState>().status();
  EXPECT_EQ(Json(rt::block_on(updates::update_check(app))), idle);
  EXPECT_EQ(download(), idle);
  EXPECT_EQ(install(), idle);
  EXPECT_TRUE(seen().empty());
  EXPECT_TRUE(server.requests().empty());
}

struct NoConfig : UpdatesTest {
  // Without a configuration there is nothing to ask, which is not an error: the phase stays idle
  // and no event is sent.
  void configure(updates::Environment& env) override { env.config.reset(); }
};

TEST_F(NoConfig, AChecksIsSkippedQuietly) {
  EXPECT_EQ(check()["phase"], "idle");
  EXPECT_TRUE(seen().empty());
  EXPECT_TRUE(server.requests().empty());
}

struct BadKey : UpdatesTest {
  void configure(updates::Environment& env) override { env.config->pubkey = "bm90IGEga2V5"; }
};

// Unlike a missing configuration, an unusable key is reported as a failed check, and this happens
// before any request goes out.
TEST_F(BadKey, AFacilityThatCannotBePreparedFailsTheCheck) {
  auto s = check();
  EXPECT_EQ(s["phase"], "error");
  EXPECT_EQ(s["error"], "check");
  EXPECT_TRUE(server.requests().empty());
}

// A 10 MB package in slow pieces: publications at least 150 ms apart on the timing record's
// clock, each with the announced length, or none without one.
TEST_F(UpdatesTest, ProgressIsPublishedAtMostEvery150ms) {
  // Noise from a fixed seed hardly compresses, so the package stays near 10 MiB and arrives in
  // about 40 pieces of 256 KiB. A run of zeros would shrink to almost nothing and leave too few
  // progress events. The size also stays below the fixture's 16 MiB limit.
  std::string big(10 * 1024 * 1024, '\0');
  std::uint32_t x = 12345;
  // Unsigned arithmetic wraps by definition, so the sequence is the same everywhere; the top byte
  // is the best mixed one.
  for (auto& c : big) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  auto entries = tree("1.0.18");
  entries.push_back(file("share/big.bin", big));
  const std::string bytes = gzip(tar(entries));
  for (bool announced : {true, false}) {
    serve("1.0.18", bytes);
    {
      // serve() replaces the whole reply, so the pacing has to be set after it.
      std::lock_guard lock(mu);
      pkg.chunk = 256 * 1024;
      pkg.chunk_delay = std::chrono::milliseconds(2);
      pkg.content_length = announced;
    }
    ASSERT_EQ(check()["phase"], "available");
    const auto before = seen().size();
    auto s = download();
    ASSERT_EQ(s["phase"], "ready") << s;
    auto all = seen();
    // Drops the event that starts the download and the final "ready" one. With 2 events before and
    // 7 after, indexes 3 to 5 remain.
    std::vector<Published> progress(all.begin() + static_cast<long>(before) + 1, all.end() - 1);
    // At least two are needed, or the spacing below would never be compared.
    ASSERT_GE(progress.size(), 2u) << announced;
    for (std::size_t i = 0; i < progress.size(); ++i) {
      EXPECT_EQ(progress[i].status["phase"], "downloading");
      EXPECT_EQ(progress[i].status["total"], announced ? Json(bytes.size()) : Json(nullptr));
      if (i > 0) {
        EXPECT_GE((progress[i].at - progress[i - 1].at).count(), 150);
        EXPECT_GT(progress[i].status["downloaded"], progress[i - 1].status["downloaded"]);
      }
    }
    // The final total is the real length, even when the server announced none.
    EXPECT_EQ(all.back().status["total"], bytes.size());
    // Start again from a fresh check for the next round.
    app.state<updates::UpdateState>().install_fails();
  }
}

// The small limits make a stalled transfer give up after half a second and let a modest body count
// as too large.
struct ShortDownloads : UpdatesTest {
  void configure(updates::Environment& env) override {
    env.timing.download_timeout = std::chrono::milliseconds(500);
    env.max_package = 64 * 1024;
  }
};

TEST_F(ShortDownloads, AFailedDownloadKeepsTheReleaseAndReportsOnlyForTheUser) {
  const std::string good = package("1.0.18");
  std::string changed = good;
  // Flipping one bit keeps the length, so the size checks cannot notice the change and the
  // signature has to.
  changed[changed.size() / 2] ^= 1;
  // 100 KiB against the limit of 64 KiB; the rows send it both with and without an announced
  // length.
  std::string large(100 * 1024, 'x');
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"404", [&] { set_pkg(HttpReply{.status = 404}); }},
      {"truncated", [&] { set_pkg(HttpReply{.body = good, .fault = HttpReply::Fault::Truncate}); }},
      {"stalled", [&] { set_pkg(HttpReply{.fault = HttpReply::Fault::Stall}); }},
      {"announced too large", [&] { set_pkg(HttpReply{.body = large}); }},
      {"too large without a length", [&] { set_pkg(HttpReply{.body = large, .content_length = false}); }},
      {"changed byte", [&] { set_pkg(HttpReply{.body = changed}); }},
      {"another key", [&] { serve("1.0.18", good, Signer(dir / "other").sign(good)); }},
      {"older package labelled newer",
       [&] {
         // serve() signs these bytes with the right key, so the refusal has to come from the
         // version and not from the signature.
         const auto older = package("1.0.16");
         serve("1.0.18", older);
       }},
      {"version other than offered", [&] { serve("1.0.18", package("1.0.19")); }},
      {"hostile archive",
       [&] {
         // A complete tree with one more entry that climbs out of the target folder. It is
         // correctly signed, so the archive's content alone must be the reason for refusal.
         auto t = tree("1.0.18");
         t.push_back(file("../evil", "x"));
         serve("1.0.18", gzip(tar(t)));
       }},
  };
  // The same failures run twice: a download the user asked for reports "download", while one in
  // the background leaves the error null.
  for (bool user : {true, false}) {
    for (const auto& c : cases) {
      // Restores a good feed and package first, since many rows replace only part of them.
      serve("1.0.18", good);
      c.arrange();
      ASSERT_EQ(check()["phase"], "available") << c.name;
      auto s = user ? download() : background();
      EXPECT_EQ(s["phase"], "available") << c.name;
      EXPECT_EQ(s["version"], "1.0.18") << c.name;
      EXPECT_EQ(s["error"], user ? Json("download") : Json(nullptr)) << c.name;
    }
  }
  // Nothing of the failed downloads is left behind.
  EXPECT_TRUE(fs::is_empty(dir / "downloads"));
  // The kept release downloads again once the server is right, without a new check.
  serve("1.0.18", good);
  ASSERT_EQ(check()["phase"], "available");
  set_pkg(HttpReply{.status = 404});
  EXPECT_EQ(download()["error"], "download");
  // Only the package is put right; the download must work from the release already held.
  set_pkg(HttpReply{.body = good});
  EXPECT_EQ(download()["phase"], "ready");
}

TEST_F(UpdatesTest, InstallWaitsForAudioWorkAndThenUsesTheSamePackage) {
  ready();
  // Compared again after the installation to prove that the package was not fetched a second time.
  const auto downloads = requests_for("/pkg.tar.gz");
  const auto tree_before = tree_state(root);
  {
    // First way to be refused: the lifecycle lock is taken. The scope frees it before the phases
    // are tried.
    auto held = audio->lifecycle.try_lock();
    ASSERT_TRUE(held);
    auto s = install();
    EXPECT_EQ(s["phase"], "ready");
    EXPECT_EQ(s["error"], "audio-active");
  }
  // Second way to be refused: the lock is free, but the phase is anything other than Idle.
  for (auto phase : {state::Phase::Waiting, state::Phase::Starting, state::Phase::Running, state::Phase::Stopping}) {
    // The inner lock lasts only for this statement, so install can take it afterwards.
    audio->inner.lock()->phase = phase;
    auto s = install();
    EXPECT_EQ(s["phase"], "ready");
    EXPECT_EQ(s["error"], "audio-active");
    // A refusal must give the lifecycle lock back, or audio work and later attempts would be
    // blocked.
    EXPECT_FALSE(audio->lifecycle.is_locked());
  }
  EXPECT_EQ(tree_state(root), tree_before);
  audio->inner.lock()->phase = state::Phase::Idle;
  auto s = install();
  EXPECT_EQ(s["phase"], "installing");
  EXPECT_EQ(requests_for("/pkg.tar.gz"), downloads);
  EXPECT_EQ(slurp(root / "VERSION"), "1.0.18\n");
  EXPECT_TRUE(app.state<relaunch::Relaunch>().requested());
  EXPECT_FALSE(audio->lifecycle.is_locked());
}

TEST_F(UpdatesTest, InstallInAvailableDownloadsFirstAndAFailedDownloadNeverReachesTheAudioCheck) {
  ASSERT_EQ(check()["phase"], "available");
  set_pkg(HttpReply{.status = 404});
  // Held so that reaching the audio check would show as "audio-active"; the error "download"
  // proves that install stopped earlier.
  auto held = audio->lifecycle.try_lock();
  auto s = install();
  EXPECT_EQ(s["phase"], "available");
  EXPECT_EQ(s["error"], "download");
  // The second attempt does reach the audio check and would be refused if the lock were still
  // held.
  held.reset();
  serve("1.0.18", package("1.0.18"));
  s = install();
  EXPECT_EQ(s["phase"], "installing");
  EXPECT_EQ(slurp(root / "VERSION"), "1.0.18\n");
}

TEST_F(UpdatesTest, AFailedInstallationLeavesTheTreeAndNeedsANewDownload) {
  ready();
  fs::remove_all(root);  // the tree went away meanwhile: the swap fails
  auto s = install();
  // The phase falls back to "available" and not "ready", because starting the installation used up
  // the package.
  EXPECT_EQ(s["phase"], "available");
  EXPECT_EQ(s["error"], "install");
  EXPECT_FALSE(app.state<relaunch::Relaunch>().requested());
  // The failed swap must not leave a staging folder where the tree used to be.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "opt"), fs::directory_iterator()), 0);
  EXPECT_TRUE(fs::is_empty(dir / "downloads"));
}

TEST_F(UpdatesTest, UpdateCheckStartsTheDownloadOfWhatItFound) {
  auto s = rt::block_on(updates::update_check(app));
  EXPECT_EQ(s.phase, "available");
  // The download runs on after the answer; its last event is sent once the state reads "ready", so
  // the test waits for that event rather than the state, or the task would outlive the fixture.
  EXPECT_TRUE(test_support::eventually([&] {
    auto events = seen();
    return !events.empty() && events.back().status["phase"] == "ready";
  }));
  EXPECT_EQ(app.state<updates::UpdateState>().status().error, std::nullopt);
}

}  // namespace

namespace {

// Shortens the waits so that several rounds of the loop fit into one test.
struct QuickLoop : UpdatesTest {
  void configure(updates::Environment& env) override {
    env.timing.first_check = std::chrono::milliseconds(20);
    env.timing.period = std::chrono::milliseconds(200);
  }
};

// The loop checks after its first wait, downloads what it found in the background, and keeps
// passing by on its period without checking a release in hand again.
TEST_F(QuickLoop, TheBackgroundLoopChecksAndDownloadsOnItsTimings) {
  // Setting up the updates sends nothing by itself; the loop has to be started.
  EXPECT_TRUE(server.requests().empty());
  updates::start_background_checks(app);
  EXPECT_TRUE(test_support::eventually([&] { return app.state<updates::UpdateState>().status().phase == "ready"; }));
  EXPECT_EQ(app.state<updates::UpdateState>().status().error, std::nullopt);
  // Half a second covers at least two periods of 200 ms, so a repeated check or download would
  // raise the counts above 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(requests_for("/linux/updates/latest.json"), 1u);
  EXPECT_EQ(requests_for("/pkg.tar.gz"), 1u);
}

}  // namespace
