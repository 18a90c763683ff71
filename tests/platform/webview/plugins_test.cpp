/*
 * Drives the store, shortcut and log plugins through messages sent as if from a window, and tests
 * the updater's configuration reader directly. The fixture builds an application with two windows,
 * main and overlay, and grants both of them the listed operations. It also routes log lines into a
 * vector, so a test can look at the reply, the files under the data folder and the log. The
 * fixture's tests call build_app before their first message. The updater test needs no application
 * and passes JSON straight to the reader.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/app_fixture.hpp"
#include "platform/webview/plugins/global_shortcut.hpp"
#include "platform/webview/plugins/log.hpp"
#include "platform/webview/plugins/store.hpp"
#include "platform/webview/plugins/updater.hpp"

namespace test_support {
namespace {

using wv::Json;

// Turns each operation name into one grant naming both windows. An operation missing from the list
// would be refused for lack of a grant before its plugin saw it, so a new plugin call in these
// tests also needs an entry in build_app.
wv::GrantSet all_to_both(std::initializer_list<const char*> ops) {
  std::vector<wv::Grant> grants;
  for (const char* op : ops) grants.push_back({op, {"main", "overlay"}});
  return wv::GrantSet(std::move(grants));
}

struct PluginsTest : AppFixture {
  struct Line {
    wv::LogLevel level;
    std::string target, message;
  };
  std::vector<Line> logged;

  wv::AppHandle build_app() {
    return build(
        [this](wv::Builder& b) {
          b.log_sink(wv::LogSink(
              [this](wv::LogLevel level, std::string_view target, std::string_view message) {
                // Both texts arrive as views, which do not keep their characters alive. They are
                // copied into strings because the tests read the lines after the logging call has
                // returned.
                logged.push_back({level, std::string(target), std::string(message)});
              },
              {}));
          b.plugin(std::make_unique<wv::plugins::StorePlugin>());
          b.plugin(std::make_unique<wv::plugins::GlobalShortcutPlugin>());
          b.plugin(std::make_unique<wv::plugins::LogPlugin>());
        },
        two_windows(),
        all_to_both({"store.load", "store.get", "store.set", "store.has", "store.delete", "store.keys", "store.values",
                     "store.entries", "store.length", "store.clear", "store.reset", "store.reload", "store.save",
                     "store.get_store", "global_shortcut.register", "global_shortcut.unregister",
                     "global_shortcut.is_registered", "log.log"}));
  }
  // Suits calls that must succeed. A failure is recorded without ending the test, and the value is
  // returned anyway. Tests that expect a refusal use backend->invoke instead and read the error.
  Json call(const std::string& label, const std::string& op, Json args) {
    auto r = backend->invoke(label, "plugin:" + op, std::move(args));
    EXPECT_TRUE(r.ok) << op << ": " << r.error;
    return r.value;
  }
};

TEST_F(PluginsTest, StoreIsOneOrderedMapPerPathSharedByBothWindows) {
  build_app();
  const Json p = "settings.json";
  // Before the path is loaded the answer is null; after the load below it is the path itself, even
  // when the other window asks.
  EXPECT_EQ(call("main", "store.get_store", {{"path", p}}), nullptr);
  // The default becomes the first entry, which is why theme leads the key list below, and it is
  // what reset later returns to.
  call("main", "store.load", {{"path", p}, {"defaults", {{"theme", "light"}}}});
  EXPECT_EQ(call("overlay", "store.get_store", {{"path", p}}), p);
  call("main", "store.set", {{"path", p}, {"key", "zeta"}, {"value", 1}});
  call("overlay", "store.set", {{"path", p}, {"key", "alpha"}, {"value", {{"b", 2}, {"a", 1}}}});
  // A missing key gives a reply with no value member at all, so a page can tell it from a key
  // whose stored value is null.
  EXPECT_EQ(call("overlay", "store.get", {{"path", p}, {"key", "zeta"}}), (Json{{"exists", true}, {"value", 1}}));
  EXPECT_EQ(call("main", "store.get", {{"path", p}, {"key", "nope"}}), (Json{{"exists", false}}));
  // Keys come in order of insertion. A sorted map would answer alpha, theme, zeta and fail here.
  EXPECT_EQ(call("main", "store.keys", {{"path", p}}), (Json{"theme", "zeta", "alpha"}));
  EXPECT_EQ(call("main", "store.length", {{"path", p}}), 3);
  EXPECT_EQ(call("main", "store.entries", {{"path", p}})[2], (Json{"alpha", {{"b", 2}, {"a", 1}}}));
  // The result says whether something was removed: true for the first delete, false once zeta is
  // gone.
  EXPECT_EQ(call("main", "store.delete", {{"path", p}, {"key", "zeta"}}), true);
  EXPECT_EQ(call("main", "store.delete", {{"path", p}, {"key", "zeta"}}), false);
  EXPECT_EQ(call("main", "store.has", {{"path", p}, {"key", "zeta"}}), false);

  // Nothing reaches the disk before save; save writes a private file that reload reads back.
  const auto file = dir / "data" / "settings.json";
  EXPECT_FALSE(std::filesystem::exists(file));
  call("main", "store.save", {{"path", p}});
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions, here read and write
  // for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Clearing changes the store in memory and not the saved file. The length drops to 0, yet the
  // reload brings back theme and alpha; zeta stays away because it was deleted before the save.
  call("main", "store.clear", {{"path", p}});
  EXPECT_EQ(call("main", "store.length", {{"path", p}}), 0);
  call("main", "store.reload", {{"path", p}});
  EXPECT_EQ(call("main", "store.values", {{"path", p}}), (Json{"light", {{"b", 2}, {"a", 1}}}));
  call("main", "store.reset", {{"path", p}});
  // Written with Json::array because a braced list of key and value pairs would become an object,
  // as the call arguments do.
  EXPECT_EQ(call("main", "store.entries", {{"path", p}}), Json::array({Json::array({"theme", "light"})}));
  // No temporary file is left beside the store.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "data"), {}), 1);
}

TEST_F(PluginsTest, StoreRefusesPathsOutsideItsFolderAndSetsUnreadableFilesAside) {
  build_app();
  // The cases are a climb out of the folder, an absolute path, an empty one, and a climb behind a
  // harmless first part: a/../../b.json comes down to ../b.json.
  for (const char* bad : {"../escape.json", "/etc/passwd", "", "a/../../b.json"}) {
    auto r = backend->invoke("main", "plugin:store.load", {{"path", bad}});
    EXPECT_FALSE(r.ok) << bad;
    EXPECT_NE(r.error.find("store: invalid path"), std::string::npos) << r.error;
  }
  std::filesystem::create_directories(dir / "data");
  // A file that does not parse is set aside, private, and the store starts empty.
  std::ofstream(dir / "data" / "broken.json") << "{not json";
  ::chmod((dir / "data" / "broken.json").c_str(), 0644);
  // No load comes first, so this call opens the store and meets the broken file itself.
  EXPECT_EQ(call("main", "store.keys", {{"path", "broken.json"}}), Json::array());
  std::vector<std::filesystem::path> kept;
  // The suffix after the prefix is not fixed, so the folder is searched instead of one name being
  // tested.
  for (const auto& e : std::filesystem::directory_iterator(dir / "data")) {
    if (e.path().filename().string().starts_with("broken.json.corrupt-")) kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  std::ifstream in(kept[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{not json");
  struct stat st {};
  ASSERT_EQ(::stat(kept[0].c_str(), &st), 0);
  // The file was given mode 0644 above, so 0600 shows that setting it aside also narrowed its
  // permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "broken.json"));
  // Must stop the test on failure, since back() on an empty vector is undefined.
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back().level, wv::LogLevel::Warn);
  EXPECT_NE(logged.back().message.find("kept as " + kept[0].filename().string()), std::string::npos);
  wv::headless::Reply r;
  // A stored file nested far past the cap is refused as the page's own messages are.
  std::ofstream(dir / "data" / "deep.json")
      << R"({"k":)" << std::string(100000, '[') << std::string(100000, ']') << "}";
  // Unlike the broken file, this one makes the load fail with an error that names the full path
  // and the limit.
  r = backend->invoke("main", "plugin:store.load", {{"path", "deep.json"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "store: " + (dir / "data" / "deep.json").string() + ": JSON nested deeper than 128 levels");
}

TEST_F(PluginsTest, ShortcutsAreOnlyRecordedAndPageLogsReachTheLogger) {
  build_app();
  call("main", "global_shortcut.register", {{"shortcuts", {"Ctrl+K"}}});
  // Registered from main and found from overlay: the record belongs to the application, not to the
  // window that made it. Removal from the other window works the same way.
  EXPECT_EQ(call("overlay", "global_shortcut.is_registered", {{"shortcut", "Ctrl+K"}}), true);
  call("overlay", "global_shortcut.unregister", {{"shortcut", "Ctrl+K"}});
  EXPECT_EQ(call("main", "global_shortcut.is_registered", {{"shortcut", "Ctrl+K"}}), false);
  // An empty list names no shortcut: refused, and nothing is read from it even with a registration present.
  call("main", "global_shortcut.register", {{"shortcut", "Ctrl+J"}});
  for (const char* op : {"is_registered", "register", "unregister"}) {
    auto r = backend->invoke("main", std::string("plugin:global_shortcut.") + op, {{"shortcuts", Json::array()}});
    EXPECT_FALSE(r.ok) << op;
    EXPECT_EQ(r.error, "global_shortcut: the list of shortcuts is empty") << op;
  }

  call("overlay", "log.log", {{"level", "warn"}, {"message", "page says hi"}});
  const auto& lines = logged;
  // Exactly one line also proves that the shortcut calls above logged nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, wv::LogLevel::Warn);
  EXPECT_EQ(lines[0].target, "webview");
  EXPECT_EQ(lines[0].message, "page says hi");
  // An unknown level is an error; it does not fall back to a default level.
  EXPECT_FALSE(backend->invoke("main", "plugin:log.log", {{"level", "loud"}, {"message", "x"}}).ok);
}

// Three outcomes are kept apart: no updater entry gives an empty result, a well-formed entry gives
// its values, and a malformed one throws.
TEST(UpdaterConfig, ReadsTheEntryAndRefusesMalformedOnes) {
  EXPECT_FALSE(wv::plugins::UpdaterPlugin::read(Json::object()));
  auto cfg = wv::plugins::UpdaterPlugin::read(
      Json{{"updater", {{"endpoints", {"https://u.example/latest.json"}}, {"pubkey", "abc"}}}});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->endpoints, std::vector<std::string>{"https://u.example/latest.json"});
  EXPECT_EQ(cfg->pubkey, "abc");
  // Differs from the accepted entry in the scheme alone, so it is plain http that causes the
  // throw.
  EXPECT_THROW(wv::plugins::UpdaterPlugin::read(
                   Json{{"updater", {{"endpoints", {"http://u.example/latest.json"}}, {"pubkey", "abc"}}}}),
               wv::Error);
  EXPECT_THROW(wv::plugins::UpdaterPlugin::read(Json{{"updater", {{"endpoints", Json::array()}}}}), wv::Error);
}

}  // namespace
}  // namespace test_support
