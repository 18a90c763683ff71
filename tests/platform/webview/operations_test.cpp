// The router against the operations file the page's client and its mock host also read
// (ui/src/platform/operations.json): every operation answers when called with exactly the
// file's argument names, refuses a call that leaves out a required one, and answers with the
// file's result type.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/webview/plugins/global_shortcut.hpp"
#include "platform/webview/plugins/log.hpp"
#include "platform/webview/plugins/store.hpp"
#include "support/app_fixture.hpp"

namespace test_support {
namespace {

using wv::Json;

// An unreadable file gives empty text, which makes parse throw, and a missing "operations" key
// throws as well, so neither passes as an empty list.
Json load_operations() {
  std::ifstream in(OV_UI_OPERATIONS);
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str()).at("operations");
}

// A trailing "?" marks a value that may be absent or null; "string?" becomes "string".
std::string base_type(std::string type) {
  if (type.ends_with("?")) type.pop_back();
  return type;
}

// A value of `type` for the argument `name`, one the operation can act on.
Json sample(const std::string& name, const std::string& type) {
  // Strings are chosen by argument name, since a label must belong to an existing window and a
  // shortcut must parse. A new operation with such needs requires its own case here.
  const auto t = base_type(type);
  if (t == "string") {
    if (name == "label") return "main";
    if (name == "target") return "overlay";
    if (name == "level") return "info";
    if (name == "path") return "settings.json";
    if (name == "shortcut") return "Ctrl+K";
    return "sample";
  }
  if (t == "number") return 120;
  if (t == "boolean") return true;
  if (t == "object") return Json::object();
  if (t == "array") return Json::array();
  if (t == "string[]") return Json::array({"Ctrl+K"});
  return "any";
}

// Null passes for an optional type before the base type is looked at. A type name not listed here
// matches nothing, so a new one in the file fails the test until it is added.
bool has_type(const Json& v, const std::string& type) {
  if (type.ends_with("?") && v.is_null()) return true;
  const auto t = base_type(type);
  if (t == "string") return v.is_string();
  if (t == "number") return v.is_number();
  if (t == "boolean") return v.is_boolean();
  if (t == "object") return v.is_object();
  if (t == "array") return v.is_array();
  if (t == "string[]")
    return v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& s) { return s.is_string(); });
  if (t == "null") return v.is_null();
  if (t == "size") return v.is_object() && v.contains("width") && v.contains("height");
  if (t == "position") return v.is_object() && v.contains("x") && v.contains("y");
  return t == "any";
}

struct OperationsTest : AppFixture {
  Json operations = load_operations();

  // Every operation is granted to both windows, so a refusal in these tests cannot come from a
  // missing grant. The plugins are added so that their operations have something to answer them.
  wv::AppHandle build_app() {
    std::vector<wv::Grant> grants;
    for (const auto& [name, op] : operations.items()) grants.push_back({name, {"main", "overlay"}});
    return build(
        [](wv::Builder& b) {
          b.plugin(std::make_unique<wv::plugins::StorePlugin>());
          b.plugin(std::make_unique<wv::plugins::GlobalShortcutPlugin>());
          b.plugin(std::make_unique<wv::plugins::LogPlugin>());
        },
        two_windows(), wv::GrantSet(std::move(grants)));
  }
};

TEST_F(OperationsTest, TheRouterTakesEachOperationAsTheFileWritesIt) {
  build_app();
  // Keeps a nearly empty file from passing simply because the loop has little to check.
  ASSERT_GT(operations.size(), 40u);
  for (const auto& [name, op] : operations.items()) {
    const std::string cmd = "plugin:" + name;
    Json args = Json::object();
    for (const auto& [key, type] : op.at("args").items()) args[key] = sample(key, type.get<std::string>());

    // All operations run against one app, so what one changes is still in effect for the next.
    const auto reply = backend->invoke("main", cmd, args);
    ASSERT_TRUE(reply.ok) << cmd << " " << args.dump() << ": " << reply.error;
    EXPECT_TRUE(has_type(reply.value, op.at("result").get<std::string>())) << cmd << " answered " << reply.value.dump();

    for (const auto& [key, type] : op.at("args").items()) {
      // Leaving out an optional argument is allowed, so only required ones are removed, one at a
      // time from an otherwise complete call.
      if (type.get<std::string>().ends_with("?")) continue;
      Json without = args;
      without.erase(key);
      EXPECT_FALSE(backend->invoke("main", cmd, without).ok) << cmd << " without " << key;
    }
  }
}

TEST_F(OperationsTest, TheTitleSetByThePageIsTheOneTheCoreReports) {
  build_app();
  // The overlay makes the call but the label names "main", so the named window changes. The later
  // title call has no label and answers for its caller.
  ASSERT_TRUE(backend->invoke("overlay", "plugin:window.set_title", {{"label", "main"}, {"title", "Meeting"}}).ok);
  EXPECT_EQ(app->handle().window("main")->state().settings.title, "Meeting");
  EXPECT_EQ(backend->invoke("main", "plugin:window.title").value, "Meeting");
}

}  // namespace
}  // namespace test_support
