/*
 * Sends secret_get and secret_set through a headless webview backend and checks what reaches an
 * in-memory keychain, what comes back to the page and what the log shows. The test and the app
 * work on the same keychain object, so a test can fill it, make it fail or look at what was
 * stored.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "commands/dispatcher.hpp"
#include "commands/groups.hpp"
#include "diagnostics/capture_log.hpp"
#include "diagnostics/log.hpp"
#include "platform/keychain/memory.hpp"
#include "support/app_fixture.hpp"

namespace {

namespace kc = platform::keychain;
using Json = platform::webview::Json;

struct SecretCommands : test_support::AppFixture {
  std::shared_ptr<kc::MemoryKeychain> keychain = std::make_shared<kc::MemoryKeychain>();

  void SetUp() override {
    // The command handler and the keychain are registered in the same build, before any command is
    // sent.
    build([this](platform::webview::Builder& b) {
      b.invoke_handler(commands::invoke_handler());
      b.setup([this](platform::webview::AppHandle& app) { app.manage(commands::SharedKeychain{keychain}); });
    });
  }
  platform::webview::headless::Reply get(const std::string& field) {
    return backend->invoke("main", "secret_get", {{"field", field}});
  }
  platform::webview::headless::Reply set(const std::string& field, const std::string& value) {
    return backend->invoke("main", "secret_set", {{"field", field}, {"value", value}});
  }
};

TEST_F(SecretCommands, ReadWriteAndRemoveAKey) {
  // A key that was never stored reads as null, not as an error.
  EXPECT_EQ(get("geminiApiKey").value, Json(nullptr));
  ASSERT_TRUE(set("geminiApiKey", "AIza-123").ok);
  EXPECT_EQ(get("geminiApiKey").value, Json("AIza-123"));
  ASSERT_TRUE(set("geminiApiKey", "").ok);
  EXPECT_EQ(get("geminiApiKey").value, Json(nullptr));
  EXPECT_TRUE(set("geminiApiKey", "").ok) << "removing an absent key succeeds";
  // Writing an empty value removed the entry; it was not stored as an empty string.
  EXPECT_TRUE(keychain->items().empty());
}

TEST_F(SecretCommands, RefusesFieldsThatAreNotServiceKeys) {
  // A name in all lower case is refused, and so is the empty one, whose error text ends right
  // after the colon and space.
  for (const char* field : {"uiLocale", "openaiapikey", ""}) {
    EXPECT_EQ(get(field).error, std::string("unknown secret field: ") + field);
    EXPECT_EQ(set(field, "x").error, std::string("unknown secret field: ") + field);
  }
  EXPECT_TRUE(keychain->items().empty());
}

TEST_F(SecretCommands, AnUnreachableKeyringAnswersWithItsOwnText) {
  // arkApiKey is an accepted field, so the error comes from the keychain and has to arrive
  // unchanged.
  keychain->fail_with("system keyring unavailable: Could not connect: No such file or directory");
  EXPECT_EQ(get("arkApiKey").error, "system keyring unavailable: Could not connect: No such file or directory");
  EXPECT_EQ(set("arkApiKey", "ark-1").error,
            "system keyring unavailable: Could not connect: No such file or directory");
}

// A key the page reads back or stores can never reach the log, even through a later error text.
TEST_F(SecretCommands, KeysReadOrWrittenAreRedactedFromTheLog) {
  // Stored directly in the keychain, so the read below is the only command that handles this key
  // before the log line.
  keychain->set("sonioxApiKey", "soniox-read-0123456789");
  diagnostics::testing::CaptureLog log;
  ASSERT_EQ(get("sonioxApiKey").value, Json("soniox-read-0123456789"));
  ASSERT_TRUE(set("openspeechAccessToken", "speech-written-987654").ok);
  diagnostics::error("ui", "source=x reason=bad key soniox-read-0123456789 / speech-written-987654");
  std::string all;
  for (const auto& line : log.lines()) all += line.line + "\n";
  EXPECT_EQ(all.find("soniox-read-0123456789"), std::string::npos) << all;
  EXPECT_EQ(all.find("speech-written-987654"), std::string::npos) << all;
  // This shows that the line was logged at all; with an empty log the two searches above would
  // pass too.
  EXPECT_NE(all.find("bad key [redacted] / [redacted]"), std::string::npos) << all;
}

}  // namespace
