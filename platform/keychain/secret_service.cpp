#include <libsecret/secret.h>

#include <mutex>
#include <string>
#include <utility>

#include "platform/keychain/keychain.hpp"

namespace platform::keychain {

namespace {

class SecretService final : public Keychain {
 public:
  SecretService(std::string schema, std::string label) : name_(std::move(schema)), label_(std::move(label)) {
    schema_.name = name_.c_str();
    // Matching on the schema name keeps another application's "field" items out of reach.
    schema_.flags = SECRET_SCHEMA_NONE;
    schema_.attributes[0] = {"field", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema_.attributes[1] = {nullptr, static_cast<SecretSchemaAttributeType>(0)};
  }

  std::optional<std::string> get(std::string_view field) override {
    const std::string f(field);
    std::lock_guard lock(mu_);
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(&schema_, nullptr, &error, "field", f.c_str(), nullptr);
    fail_on(error);
    if (!value) return std::nullopt;
    std::string out(value);
    secret_password_free(value);  // wipes the library's copy
    return out;
  }

  void set(std::string_view field, std::string_view value) override {
    const std::string f(field);
    std::lock_guard lock(mu_);
    GError* error = nullptr;
    if (value.empty()) {
      // FALSE without an error only means there was nothing to remove.
      secret_password_clear_sync(&schema_, nullptr, &error, "field", f.c_str(), nullptr);
    } else {
      const std::string v(value);
      const std::string item = label_ + " " + f;
      secret_password_store_sync(&schema_, SECRET_COLLECTION_DEFAULT, item.c_str(), v.c_str(), nullptr, &error, "field",
                                 f.c_str(), nullptr);
    }
    fail_on(error);
  }

 private:
  static void fail_on(GError* error) {
    if (!error) return;
    std::string text = std::string("system keyring unavailable: ") + error->message;
    g_error_free(error);
    throw Error(text);
  }

  std::string name_;
  std::string label_;
  SecretSchema schema_{};
  // libsecret's synchronous calls each run their own loop; one at a time keeps them from
  // interleaving their prompts and keeps the schema record unshared.
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<Keychain> secret_service(std::string schema, std::string label) {
  return std::make_shared<SecretService>(std::move(schema), std::move(label));
}

}  // namespace platform::keychain
