#pragma once
// The in-memory keychain for tests: the same contract as the system one, with a switch that makes
// every call fail as an unreachable keyring does.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/keychain/keychain.hpp"

namespace platform::keychain {

class MemoryKeychain final : public Keychain {
 public:
  std::optional<std::string> get(std::string_view field) override;
  void set(std::string_view field, std::string_view value) override;

  // While set, every call throws Error with this text.
  void fail_with(std::optional<std::string> text);
  std::map<std::string, std::string, std::less<>> items() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> items_;
  std::optional<std::string> failure_;
};

}  // namespace platform::keychain
