/*
 * Keeps one process-wide relay record and derives from it the base address of managed requests.
 * The record's mutex is taken by managed_base and reset, but not by state or route_in_use, whose
 * callers must hold it. The test clock has its own mutex, and the probe window is atomic.
 */
#include "relay/state.hpp"

#include <atomic>
#include <cstdint>

namespace relay {
namespace {

std::mutex clock_mu;
std::function<Instant()>& clock_fn() {
  static std::function<Instant()> fn;
  return fn;
}

}  // namespace

std::string_view to_text(RelayId id) noexcept { return id == RelayId::China ? "china" : "global"; }

RelayState& state() {
  static RelayState s;
  return s;
}

RelayId route_in_use(const RelayState& s) {
  // Without an address even an explicit china route becomes global, so a China result guarantees
  // that managed_base can dereference relay_address.
  if (!s.relay_address) return RelayId::Global;
  switch (s.route) {
    case settings::RelayRoute::China:
      return RelayId::China;
    case settings::RelayRoute::Global:
      return RelayId::Global;
    case settings::RelayRoute::Auto:
      break;
  }
  // Auto with nothing chosen yet counts as global.
  return s.auto_choice == RelayId::China ? RelayId::China : RelayId::Global;
}

std::string managed_base(const std::string& endpoint) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (route_in_use(s) == RelayId::China) return *s.relay_address;
  return endpoint;
}

Instant record_now() {
  std::lock_guard lock(clock_mu);
  // The replacement clock runs under clock_mu, so it must not call record_now or set_clock itself.
  if (clock_fn()) return clock_fn()();
  return std::chrono::steady_clock::now();
}

namespace {
std::atomic<std::int64_t> probe_window_ms{2000};
}  // namespace

std::chrono::milliseconds prepare_probe_window() { return std::chrono::milliseconds(probe_window_ms.load()); }

namespace testing {

void set_prepare_probe_window(std::chrono::milliseconds window) { probe_window_ms.store(window.count()); }

void set_clock(std::function<Instant()> clock) {
  std::lock_guard lock(clock_mu);
  clock_fn() = std::move(clock);
}

void reset() {
  set_clock({});
  set_prepare_probe_window(std::chrono::milliseconds(2000));
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.relay_address.reset();
  s.last_probe.reset();
  s.route = settings::RelayRoute::Auto;
  s.auto_choice.reset();
}

}  // namespace testing
}  // namespace relay
