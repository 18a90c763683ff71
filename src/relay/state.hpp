#pragma once
// The process-wide relay record: the relay address loaded at start-up, the route of the last
// prepare and what the latest probe chose for the automatic route. Kept apart from the probe so
// that the managed request builder can read it without depending on the probing code.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "settings/settings.hpp"

namespace relay {

enum class RelayId { China, Global };

// "china" or "global".
std::string_view to_text(RelayId id) noexcept;

using Instant = std::chrono::steady_clock::time_point;

struct RelayState {
  std::mutex mu;  // held only for short reads and writes, never across an await
  std::optional<std::string> relay_address;
  std::optional<Instant> last_probe;
  settings::RelayRoute route = settings::RelayRoute::Auto;
  std::optional<RelayId> auto_choice;
};

RelayState& state();

// The route a managed connection uses now, given the record.
RelayId route_in_use(const RelayState& s);

// The base address of a managed request: the relay address when the route in use is china,
// otherwise the service endpoint. Takes the record's lock.
std::string managed_base(const std::string& endpoint);

// The clock of the record's probe times; replaceable so that tests can step over the re-probe
// interval.
Instant record_now();

// How long a bridge start's probe may take: two seconds, so a start never waits long on it;
// replaceable so that tests on a loaded machine still see every try.
std::chrono::milliseconds prepare_probe_window();

namespace testing {
void set_clock(std::function<Instant()> clock);
void set_prepare_probe_window(std::chrono::milliseconds window);
// Back to the initial record (no relay address, route auto, nothing chosen) and the real clock.
void reset();
}  // namespace testing

}  // namespace relay
