/*
 * Counts how deeply the current thread is marked and gathers the calls reported under a mark in a
 * fixed table shared by all threads. Slots fill from the front, so a reader can stop at the first
 * empty one.
 */
#include "platform/audio/realtime.hpp"

#include <algorithm>
#include <array>
#include <atomic>

namespace platform::audio::realtime {

namespace {

thread_local int t_depth = 0;
// A thread that is reporting must not report again (operator new below a report's caller).
thread_local bool t_reporting = false;

constexpr std::size_t kSlots = 64;
std::array<std::atomic<const char*>, kSlots> g_calls{};

}  // namespace

Scope::Scope() noexcept { ++t_depth; }
Scope::~Scope() { --t_depth; }

bool active() noexcept { return t_depth > 0 && !t_reporting; }

void report(const char* call) noexcept {
  if (!active() || call == nullptr) return;
  t_reporting = true;
  for (auto& slot : g_calls) {
    const char* seen = slot.load(std::memory_order_acquire);
    if (seen == call) break;
    if (seen == nullptr) {
      const char* expected = nullptr;
      // A failed exchange leaves the winner's pointer in expected: the same literal ends the
      // search, another one moves it to the next slot. Once 64 different pointers are stored,
      // further ones are dropped.
      if (slot.compare_exchange_strong(expected, call, std::memory_order_acq_rel) || expected == call) break;
    }
  }
  t_reporting = false;
}

std::vector<std::string> violations() {
  std::vector<std::string> out;
  for (auto& slot : g_calls) {
    const char* c = slot.load(std::memory_order_acquire);
    if (c == nullptr) break;
    if (std::find(out.begin(), out.end(), c) == out.end()) out.emplace_back(c);
  }
  return out;
}

void clear_violations() noexcept {
  for (auto& slot : g_calls) slot.store(nullptr, std::memory_order_release);
}

}  // namespace platform::audio::realtime
