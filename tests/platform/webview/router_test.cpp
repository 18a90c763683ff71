/*
 * Sends messages through the router as a page would and checks where each one ends up. Names
 * starting with "plugin:" are checked against the grants and go to a plugin or a built-in
 * operation; other names go straight to the application's handler, which records them. The fixture
 * supplies both ends, an echo plugin and a handler with commands that succeed, fail, answer late
 * or never answer. An empty record therefore proves that a message was stopped or went elsewhere.
 */
#include <gtest/gtest.h>

#include <thread>

#include "support/app_fixture.hpp"
#include "platform/webview/router.hpp"

namespace test_support {
namespace {

using wv::Json;

// Two entries matter for the cases below: app.version is granted to main alone, and tray.new is
// granted although it is not supported, so that its refusal comes from the platform and not from
// the grant check.
wv::GrantSet grants() {
  return wv::GrantSet({{"window.hide", {"main", "overlay"}},
                       {"window.is_visible", {"main", "overlay"}},
                       {"event.emit_to", {"main", "overlay"}},
                       {"app.version", {"main"}},
                       {"tray.new", {"main", "overlay"}},
                       {"echo.say", {"main", "overlay"}}});
}

// Returns the label the router passes as the caller, which lets a test see which window a call was
// attributed to.
struct Echo : wv::Plugin {
  std::string name() const override { return "echo"; }
  Json call(std::string_view op, const Json& args, const wv::Caller& caller) override {
    if (op == "say") return Json{{"from", caller.label}, {"args", args}};
    throw wv::UnsupportedOperation(std::string(op));
  }
};

struct RouterTest : AppFixture {
  std::vector<std::string> invoked;  // "<label> <cmd>"
  std::vector<wv::Resolver> parked;

  wv::AppHandle build_app() {
    return build(
        [this](wv::Builder& b) {
          b.plugin(std::make_unique<Echo>());
          // Returning true means the command was taken, and its answer then depends on the
          // resolver. Returning false makes the router answer that the command was not found.
          b.invoke_handler([this](wv::Invocation& inv) {
            invoked.push_back(inv.window + " " + inv.cmd);
            if (inv.cmd == "add") {
              inv.resolver.resolve(inv.args["a"].get<int>() + inv.args["b"].get<int>());
              return true;
            }
            if (inv.cmd == "fail") {
              inv.resolver.reject("it failed");
              return true;
            }
            if (inv.cmd == "later") {
              // The resolver is copied into the thread because the invocation is only lent to the
              // handler, which returns before the answer is given.
              std::thread([r = inv.resolver] { r.resolve("done"); }).detach();
              return true;
            }
            if (inv.cmd == "drop") return true;  // takes the call and loses the resolver
            return false;
          });
        },
        two_windows(), grants());
  }
};

// None of these commands appears in the grants, yet they run: the grant check covers plugin
// operations only.
TEST_F(RouterTest, ApplicationCommandsReachTheHandlerUngated) {
  build_app();
  auto r = backend->invoke("overlay", "add", {{"a", 2}, {"b", 3}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, 5);
  EXPECT_EQ(invoked, (std::vector<std::string>{"overlay add"}));

  r = backend->invoke("main", "fail");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "it failed");

  r = backend->invoke("main", "later");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, "done");

  // Once the last copy of the resolver is gone unanswered, the call is rejected, so the page is
  // not left waiting forever.
  r = backend->invoke("main", "drop");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, wv::kDroppedAnswer);

  // Command names are matched by case, so Add is not add.
  r = backend->invoke("main", "Add");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Command Add not found");
}

TEST_F(RouterTest, WireSchemaOfReplies) {
  build_app();
  // The id comes back exactly as sent, a number here and a string below, so a page can match
  // replies by either.
  auto reply = backend->send("main", R"({"kind":"invoke","id":7,"cmd":"add","args":{"a":1,"b":1}})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, R"({"kind":"reply","id":7,"ok":true,"value":2})");
  reply = backend->send("main", R"({"kind":"invoke","id":"x","cmd":"fail"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, R"({"kind":"reply","id":"x","ok":false,"error":"it failed"})");
  // Nothing to answer: no id, or not JSON at all.
  EXPECT_FALSE(backend->send("main", R"({"kind":"invoke","cmd":"add"})", std::chrono::milliseconds(20)));
  // Silence can only be shown by waiting; the short limit keeps these checks from slowing the
  // test.
  EXPECT_FALSE(backend->send("main", "{nope", std::chrono::milliseconds(20)));
  EXPECT_FALSE(backend->send("main", R"({"kind":7,"id":1,"cmd":"add"})", std::chrono::milliseconds(20)));
  // The two are add and fail from above; the three unanswered messages never reached the handler.
  EXPECT_TRUE(invoked.size() == 2);
}

TEST_F(RouterTest, DeeplyNestedMessagesAreRefusedAndTheCallAnswered) {
  build_app();
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string too_deep = "JSON nested deeper than 128 levels";
  // A few hundred kilobytes of brackets, as arguments, as an event's payload and as a stored value.
  for (const char* cmd : {"add", "plugin:event.emit_to", "plugin:echo.say"}) {
    // The refusal still carries id 3, so the id is recovered even though the message as a whole is
    // too deep.
    auto reply = backend->send("main", std::string(R"({"kind":"invoke","id":3,"cmd":")") + cmd +
                                           R"(","args":{"payload":)" + nested(100000) + "}}");
    ASSERT_TRUE(reply) << cmd;
    EXPECT_EQ(*reply, R"({"kind":"reply","id":3,"ok":false,"error":")" + too_deep + R"("})") << cmd;
  }
  // The message itself counts as the first level; a text that is not an invoke gets no answer.
  auto at_cap = backend->send("main", R"({"kind":"invoke","id":4,"cmd":"plugin:echo.say","args":)" + nested(127) + "}");
  // The message plus 127 arrays makes 128 levels, which is accepted. One array more makes 129 and
  // is refused below.
  ASSERT_TRUE(at_cap);
  EXPECT_NE(at_cap->find(R"("ok":true)"), std::string::npos);
  auto past_cap =
      backend->send("main", R"({"kind":"invoke","id":5,"cmd":"plugin:echo.say","args":)" + nested(128) + "}");
  ASSERT_TRUE(past_cap);
  EXPECT_NE(past_cap->find(too_deep), std::string::npos);
  EXPECT_FALSE(backend->send("main", nested(100000), std::chrono::milliseconds(20)));
  // Even add, which needs no grant, is refused before the handler sees it.
  EXPECT_TRUE(invoked.empty());
}

TEST_F(RouterTest, PluginOperationsAreCheckedAgainstTheGrants) {
  auto h = build_app();
  struct Case {
    std::string label, cmd, origin;
    bool ok;
    std::string error;
  };
  const std::string local = wv::headless::kLocalOrigin;
  // A foreign origin gets the same text as a missing grant, although main holds one for echo.say.
  // An empty operation name is treated as one that has no grant.
  const std::vector<Case> cases = {
      {"overlay", "plugin:echo.say", local, true, ""},
      {"main", "plugin:app.version", local, true, ""},
      {"overlay", "plugin:app.version", local, false, "plugin:app.version not allowed: no grant for window overlay"},
      {"main", "plugin:echo.say", "https://evil.example", false,
       "plugin:echo.say not allowed: no grant for window main"},
      {"main", "plugin:updater.check", local, false, "plugin:updater.check not allowed: no grant for window main"},
      {"main", "plugin:window.close", local, false, "plugin:window.close not allowed: no grant for window main"},
      {"main", "plugin:tray.new", local, false, "plugin:tray.new is not supported on this platform"},
      {"main", "plugin:", local, false, "plugin: not allowed: no grant for window main"},
  };
  for (const auto& c : cases) {
    auto r = backend->invoke(c.label, c.cmd, Json::object(), std::chrono::seconds(5), c.origin);
    EXPECT_EQ(r.ok, c.ok) << c.label << " " << c.cmd;
    if (!c.ok) {
      EXPECT_EQ(r.error, c.error) << c.label << " " << c.cmd;
    }
  }
  // Plugin operations never reach the application's handler.
  EXPECT_TRUE(invoked.empty());
  // The sender's label comes from the window that made the call, not from its arguments.
  EXPECT_EQ(backend->invoke("overlay", "plugin:echo.say", {{"k", 1}}).value,
            (Json{{"from", "overlay"}, {"args", {{"k", 1}}}}));
}

TEST_F(RouterTest, FrameworkOperationsActOnWindowsAndEvents) {
  auto h = build_app();
  // A label in the arguments picks the window to act on, so overlay can hide main. Without one, as
  // in the query below, the calling window is meant.
  EXPECT_TRUE(backend->invoke("overlay", "plugin:window.hide", {{"label", "main"}}).ok);
  EXPECT_FALSE(h.window("main")->is_visible());
  EXPECT_EQ(backend->invoke("main", "plugin:window.is_visible").value, false);
  auto r = backend->invoke("main", "plugin:window.hide", {{"label", "ghost"}});
  EXPECT_EQ(r.error, "window not found: ghost");

  EXPECT_TRUE(
      backend->invoke("main", "plugin:event.emit_to", {{"target", "overlay"}, {"event", "hello"}, {"payload", {1, 2}}})
          .ok);
  // The event reaches its target with name and payload, and the sender gets no copy, as the empty
  // list for main shows.
  EXPECT_EQ(backend->events("overlay"), (std::vector<Json>{Json{{"event", "hello"}, {"payload", {1, 2}}}}));
  EXPECT_TRUE(backend->events("main").empty());
}

}  // namespace
}  // namespace test_support
