#pragma once
// The relay route: loads the relay address at start-up, prepares the route before a bridge opens
// managed connections, and measures the direct and relayed routes with health requests so that
// the automatic route takes the faster one.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "relay/state.hpp"
#include "rt/task.hpp"
#include "settings/settings.hpp"

namespace relay {

// The relay's https origin for the china route, fixed at build time; empty when there is none.
inline constexpr const char* kBuiltInRelayAddress = "https://cn.api.orvenna.app";

// The automatic route is measured again once this long has passed since a successful probe.
inline constexpr std::chrono::seconds kReprobeInterval{600};

struct RouteLatency {
  RelayId id;
  std::optional<std::uint32_t> ms;  // the median latency; none when no try succeeded
};

struct RelayProbeResult {
  std::vector<RouteLatency> routes;  // china first when a relay address is set, then global
  RelayId auto_choice = RelayId::Global;

  // {"routes":[{"id":..,"ms":..},..],"auto":..}
  nlohmann::ordered_json to_json() const;
};

// Run once at start-up, right after the service session load.
void load_relay_address();
void load_relay_address(std::string_view builtin);
// Whether a relay address is set.
bool relay_available();

// Records the route for the coming connections and, for the automatic route, measures both routes
// when no recent measurement exists. Never fails.
rt::Task<void> prepare(settings::RelayRoute route, std::string address);
rt::Task<RelayProbeResult> probe(Instant deadline, std::string address);
// The median latency of up to three health requests to "{base}/healthz" before the deadline.
rt::Task<std::optional<std::uint32_t>> probe_relay(Instant deadline, std::string base,
                                                   std::optional<std::string> credential);
// The body of the relay_probe command, inside its diagnostics operation.
rt::Task<RelayProbeResult> relay_probe_command();

// The URL's host; empty when it does not parse or has none.
std::string host(std::string_view url);

// Pure parts of the measurement, exposed for their tests.
std::optional<std::uint32_t> median_ms(std::vector<std::uint32_t> samples);
RelayId choose_auto(std::optional<std::uint32_t> relay_ms, std::optional<std::uint32_t> direct_ms);

}  // namespace relay
