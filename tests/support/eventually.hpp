#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// Polls `cond` until it holds. The limit only detects hangs (a lost wake-up); it is not a timing
// assertion, and it returns as soon as the condition holds.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Checked once more after the limit, so a slow machine is not failed by its last sleep.
    const bool past = std::chrono::steady_clock::now() > until;
    if (cond()) return true;
    if (past) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace test_support
