#pragma once
// Secrets of the application, one item per field name, kept outside any file the program writes.
//
// The program uses the system's Secret Service (libsecret: GNOME Keyring, KWallet's bridge, …);
// tests use the in-memory keychain of memory.hpp. Every call may block on a D-Bus round trip or an
// unlock prompt, so callers run them on the blocking pool. Implementations are thread-safe.
//
// Values are never logged here; callers register them for redaction before anything could.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::keychain {

// A keychain that could not answer. what() is a text for the user: it names the system keyring and
// carries the backend's own reason, never a value.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The value stored under `field`, or nothing when no item exists. Throws Error.
  virtual std::optional<std::string> get(std::string_view field) = 0;
  // Stores `value` under `field`, replacing any earlier one; an empty value removes the item, and
  // removing an item that does not exist succeeds. Throws Error.
  virtual void set(std::string_view field, std::string_view value) = 0;
};

// The Secret Service: items of the schema named `schema` (the application identifier) with one
// attribute "field", in the default collection, labelled "<label> <field>". Creating it contacts
// nothing; a missing or locked service shows as an Error from the first call.
std::shared_ptr<Keychain> secret_service(std::string schema, std::string label);

}  // namespace platform::keychain
