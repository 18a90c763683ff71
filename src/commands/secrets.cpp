// The service keys the page keeps out of its settings file, read and written through the system
// keyring on the blocking pool.

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/groups.hpp"
#include "diagnostics/redact.hpp"
#include "error/ov_error.hpp"
#include "platform/keychain/keychain.hpp"
#include "rt/task.hpp"

namespace commands {

namespace {

namespace kc = platform::keychain;

// The settings record's credential fields; nothing else may be read from or written to the keyring.
constexpr std::array<std::string_view, 5> kSecretFields = {"openaiApiKey", "geminiApiKey", "arkApiKey",
                                                           "openspeechAccessToken", "sonioxApiKey"};

void check_field(const std::string& field) {
  if (std::find(kSecretFields.begin(), kSecretFields.end(), field) == kSecretFields.end())
    throw OvError::other("unknown secret field: " + field);
}

struct SetArgs {
  std::string field;
  std::string value;
};

rt::Task<Json> secret_get(platform::webview::AppHandle app, std::string field) {
  check_field(field);
  std::shared_ptr<kc::Keychain> keychain = app.state<SharedKeychain>().keychain;
  // Named, not a temporary inside co_await: g++ 12 destroys such a temporary's captures twice.
  auto read = [keychain, field] { return keychain->get(field); };
  std::optional<std::string> value = co_await rt::spawn_blocking(std::move(read));
  if (!value) co_return Json(nullptr);
  // Registered before it leaves here, so no later log line or status text can carry it.
  diagnostics::register_secret(*value);
  co_return Json(std::move(*value));
}

rt::Task<void> secret_set(platform::webview::AppHandle app, SetArgs args) {
  check_field(args.field);
  diagnostics::register_secret(args.value);
  std::shared_ptr<kc::Keychain> keychain = app.state<SharedKeychain>().keychain;
  auto write = [keychain, a = std::move(args)] { keychain->set(a.field, a.value); };
  co_await rt::spawn_blocking(std::move(write));
}

}  // namespace

void register_secrets(Table& table) {
  table.async(
      "secret_get", Logged::Yes, [](const Args& a) { return a.required<std::string>("field"); },
      [](Call call, std::string field) { return secret_get(std::move(call.app), std::move(field)); });
  table.async(
      "secret_set", Logged::Yes,
      [](const Args& a) {
        return SetArgs{a.required<std::string>("field"), a.required<std::string>("value")};
      },
      [](Call call, SetArgs args) { return secret_set(std::move(call.app), std::move(args)); });
}

}  // namespace commands
