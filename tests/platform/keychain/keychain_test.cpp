/*
 * Runs one contract against two keychain implementations, an in-memory one and the one backed by
 * the Secret Service, then checks what is particular to each. The fixture builds the
 * implementation picked by the test parameter, and the contract test reaches it only through the
 * common interface. There, get answers an optional and set with an empty string removes the item.
 * Tests that store in the real service first call shared_keyring(), which points the process at a
 * private bus. Items stored there last until the process ends.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>

#include "private_keyring.hpp"
#include "platform/keychain/keychain.hpp"
#include "platform/keychain/memory.hpp"

namespace {

namespace kc = platform::keychain;

enum class Backend { Memory, SecretService };

std::string name_of(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Memory ? "Memory" : "SecretService";
}

struct KeychainContract : ::testing::TestWithParam<Backend> {
  std::shared_ptr<kc::Keychain> keychain;

  void SetUp() override {
    if (GetParam() == Backend::Memory) {
      keychain = std::make_shared<kc::MemoryKeychain>();
      return;
    }
    // Must come before the first libsecret call, since it sets the bus address that call will use.
    // The memory case has already returned, so it starts no daemons.
    keychain_test::shared_keyring();
    keychain = kc::secret_service("org.example.keychain-test", "Test");
  }
};

TEST_P(KeychainContract, StoresReplacesAndRemovesOneItemPerField) {
  // Needs a keyring with no item for this field under the fixture's schema. The test removes this
  // field again at its end but leaves sonioxApiKey behind.
  EXPECT_EQ(keychain->get("openaiApiKey"), std::nullopt);
  keychain->set("openaiApiKey", "sk-first");
  keychain->set("sonioxApiKey", "soniox-key");
  EXPECT_EQ(keychain->get("openaiApiKey"), "sk-first");
  keychain->set("openaiApiKey", "sk-second ünïcode");
  EXPECT_EQ(keychain->get("openaiApiKey"), "sk-second ünïcode");
  EXPECT_EQ(keychain->get("sonioxApiKey"), "soniox-key");

  keychain->set("openaiApiKey", "");
  EXPECT_EQ(keychain->get("openaiApiKey"), std::nullopt);
  EXPECT_EQ(keychain->get("sonioxApiKey"), "soniox-key");
  // Removing what is not there is not a failure: a save blanks every empty key each time.
  EXPECT_NO_THROW(keychain->set("openaiApiKey", ""));
  EXPECT_NO_THROW(keychain->set("geminiApiKey", ""));
}

INSTANTIATE_TEST_SUITE_P(Backends, KeychainContract, ::testing::Values(Backend::Memory, Backend::SecretService),
                         name_of);

TEST(SecretServiceKeychain, ItemsOfAnotherSchemaStayOutOfReach) {
  keychain_test::shared_keyring();
  auto ours = kc::secret_service("org.example.ours", "Ours");
  auto theirs = kc::secret_service("org.example.theirs", "Theirs");
  // Stored before ours is asked, so the empty answer below shows separation and not just an empty
  // keyring.
  theirs->set("arkApiKey", "their-key");
  EXPECT_EQ(ours->get("arkApiKey"), std::nullopt);
  ours->set("arkApiKey", "our-key");
  // Removal has to be limited to the caller's schema too: the same field under the other schema
  // must survive it.
  ours->set("arkApiKey", "");
  EXPECT_EQ(theirs->get("arkApiKey"), "their-key");
}

// Without a Secret Service (a headless machine with no session bus) every call fails with a text
// that names the keyring and the reason. A fresh process, so no earlier bus connection is reused.
TEST(SecretServiceKeychain, NoServiceGivesAClearError) {
  // This style runs the test binary anew for the child instead of only forking it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ov-no-bus", 1);
        auto keychain = kc::secret_service("org.example.keychain-test", "Test");
        std::string texts;
        try {
          keychain->get("openaiApiKey");
        } catch (const kc::Error& e) {
          texts += e.what();
        }
        try {
          keychain->set("openaiApiKey", "sk-never-shown");
        } catch (const kc::Error& e) {
          // The bar separates the two messages. The expected pattern needs the prefix on both
          // sides of it, so a call that does not throw fails the test.
          texts += std::string("|") + e.what();
        }
        std::fputs(texts.c_str(), stderr);
        std::exit(texts.find("sk-never-shown") == std::string::npos ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^system keyring unavailable: [^|]+\\|system keyring unavailable: ");
}

TEST(MemoryKeychain, FailsEveryCallWhileSwitchedOff) {
  kc::MemoryKeychain keychain;
  keychain.set("arkApiKey", "kept");
  keychain.fail_with("system keyring unavailable: test");
  EXPECT_THROW(keychain.get("arkApiKey"), kc::Error);
  EXPECT_THROW(keychain.set("arkApiKey", "other"), kc::Error);
  // Switching back on must show the old value: the set that threw may not have stored "other".
  keychain.fail_with(std::nullopt);
  EXPECT_EQ(keychain.get("arkApiKey"), "kept");
}

}  // namespace
