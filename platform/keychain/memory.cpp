/*
 * Keeps the items in a map behind one mutex; get and set test the text left by fail_with before
 * anything else, so a failing call leaves the items as they were.
 */
#include "platform/keychain/memory.hpp"

namespace platform::keychain {

std::optional<std::string> MemoryKeychain::get(std::string_view field) {
  std::lock_guard lock(mu_);
  if (failure_) throw Error(*failure_);
  auto it = items_.find(field);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void MemoryKeychain::set(std::string_view field, std::string_view value) {
  std::lock_guard lock(mu_);
  if (failure_) throw Error(*failure_);
  if (value.empty()) {
    if (auto it = items_.find(field); it != items_.end()) items_.erase(it);
  } else {
    items_.insert_or_assign(std::string(field), std::string(value));
  }
}

void MemoryKeychain::fail_with(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  failure_ = std::move(text);
}

std::map<std::string, std::string, std::less<>> MemoryKeychain::items() const {
  std::lock_guard lock(mu_);
  // This is a copy, so the caller can read it after the lock is gone.
  return items_;
}

}  // namespace platform::keychain
