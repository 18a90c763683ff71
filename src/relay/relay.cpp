/*
 * Chooses between a relay and the direct endpoint by timing small health requests to both. The
 * relay address, the selected route, the latest automatic choice and the time of the last probe
 * sit in one shared state behind a mutex. load_relay_address() fills in the address; prepare()
 * stores the route and calls probe() if the automatic choice is missing or old; probe() times both
 * ways at once and records the winner. The mutex is taken in short blocks that end before a
 * co_await, so it is not held while a coroutine is suspended.
 */
#include "relay/relay.hpp"

#include <algorithm>
#include <limits>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "diagnostics/log.hpp"
#include "diagnostics/operation.hpp"
#include "error/ov_error.hpp"
#include "net/http_client.hpp"
#include "service/session.hpp"
#include "text/debug_quoted.hpp"

namespace relay {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kTryLimit{1500};
constexpr int kMaxTries = 3;

std::string trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

nlohmann::ordered_json RelayProbeResult::to_json() const {
  nlohmann::ordered_json out;
  out["routes"] = nlohmann::ordered_json::array();
  for (const auto& r : routes) {
    nlohmann::ordered_json entry;
    entry["id"] = to_text(r.id);
    // A route with no successful try is reported as null, which keeps it distinct from 0 ms.
    entry["ms"] = r.ms ? nlohmann::ordered_json(*r.ms) : nlohmann::ordered_json(nullptr);
    out["routes"].push_back(std::move(entry));
  }
  out["auto"] = to_text(auto_choice);
  return out;
}

void load_relay_address() { load_relay_address(kBuiltInRelayAddress); }

// Replaces the stored address. Blank input clears it silently and an invalid one clears it with a
// warning; without an address only the direct endpoint is probed.
void load_relay_address(std::string_view builtin) {
  std::string address = trim(builtin);
  std::optional<std::string> stored;
  if (!address.empty()) {
    if (!service::valid_endpoint(address)) {
      diagnostics::warn("service", "china relay address is invalid; using the global endpoint only");
    } else {
      while (!address.empty() && address.back() == '/') address.pop_back();
      stored = std::move(address);
    }
  }
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.relay_address = std::move(stored);
}

bool relay_available() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.relay_address.has_value();
}

rt::Task<void> prepare(settings::RelayRoute route, std::string address) {
  bool should_probe = false;
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    s.route = route;
    // Measures only if the result can matter: a relay exists, the route is Auto, and the last
    // probe is absent or at least kReprobeInterval old.
    should_probe = s.relay_address && route == settings::RelayRoute::Auto &&
                   (!s.last_probe || record_now() - *s.last_probe >= kReprobeInterval);
  }
  if (should_probe) {
    Instant deadline = std::chrono::steady_clock::now() + prepare_probe_window();
    (void)co_await probe(deadline, std::move(address));
  }
  // Read under a new lock, after the probe may have changed the automatic choice.
  RelayId in_use;
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    in_use = route_in_use(s);
  }
  diagnostics::info("service", "relay route={} using={}", settings::debug_name(route), to_text(in_use));
}

// Times both ways against one common deadline and stores the outcome. Without a relay address only
// the direct endpoint is timed, and it wins by default.
rt::Task<RelayProbeResult> probe(Instant deadline, std::string address) {
  std::optional<std::string> relay_address;
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    relay_address = s.relay_address;
  }
  std::optional<std::string> credential;
  // Missing credentials do not stop the probe; the requests then go out without an Authorization
  // header.
  try {
    auto creds = service::credentials();
    if (!creds.token.empty()) credential = std::move(creds.token);
  } catch (const OvError&) {
  }

  // Started before the relay's task and joined after it, so the two overlap and the total wait is
  // that of the slower one.
  auto direct_task = rt::spawn(probe_relay(deadline, address, credential));
  std::optional<std::uint32_t> relay_ms;
  if (relay_address) {
    auto relay_task = rt::spawn(probe_relay(deadline, *relay_address, credential));
    relay_ms = co_await relay_task.join();
  }
  std::optional<std::uint32_t> direct_ms = co_await direct_task.join();

  RelayProbeResult result;
  if (relay_address) result.routes.push_back({RelayId::China, relay_ms});
  result.routes.push_back({RelayId::Global, direct_ms});
  result.auto_choice = choose_auto(relay_ms, direct_ms);
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    s.auto_choice = result.auto_choice;
    // If neither way answered, the time is cleared, so the next prepare() on Auto probes again
    // instead of waiting out the interval.
    if (relay_ms || direct_ms) {
      s.last_probe = record_now();
    } else {
      s.last_probe.reset();
    }
  }
  diagnostics::info("service", "relay probe auto={} china={}ms ({}) global={}ms ({})", to_text(result.auto_choice),
                    text::some_or_none(relay_ms), relay_address ? host(*relay_address) : std::string(),
                    text::some_or_none(direct_ms), host(address));
  co_return result;
}

// Makes up to kMaxTries requests one after another and returns the median time of the successful
// ones, or nothing if there were none.
rt::Task<std::optional<std::uint32_t>> probe_relay(Instant deadline, std::string base,
                                                   std::optional<std::string> credential) {
  std::string url = fmt::format("{}/healthz", base);
  std::vector<std::uint32_t> samples;
  for (int attempt = 0; attempt < kMaxTries; ++attempt) {
    auto now = std::chrono::steady_clock::now();
    // Below a millisecond counts as none: a zero time-out would mean no limit at all.
    auto remaining = deadline > now ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                    : std::chrono::milliseconds(0);
    if (remaining <= std::chrono::milliseconds(0)) break;
    std::unique_ptr<net::HttpClient> client;
    try {
      net::HttpClient::Options options;
      // The last try gets only what is left: with 2000 ms to go, a first try that uses its full
      // 1500 ms leaves 500 ms for the second.
      options.timeout = std::min(remaining, kTryLimit);
      client = std::make_unique<net::HttpClient>(options);
    } catch (const std::exception& e) {
      break;
    }
    net::HttpRequest request;
    request.method = "GET";
    request.url = url;
    // Each sample thus includes setting up the connection, so later tries are not flattered by
    // reusing the first one's.
    request.fresh_connection = true;
    if (credential) request.headers.emplace_back("Authorization", "Bearer " + *credential);
    auto started = std::chrono::steady_clock::now();
    try {
      net::HttpResponse response = co_await client->send(std::move(request));
      // An error status yields no sample, however fast it came.
      if (response.success()) {
        auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()));
        // Clamped, since a plain cast of an oversized value would wrap to a small, winning time.
        samples.push_back(
            static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::uint32_t>::max())));
      }
    } catch (const boost::system::system_error& e) {
      // Cancellation must reach the caller; other failures merely cost this try.
      if (e.code() == boost::asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
    }
  }
  co_return median_ms(std::move(samples));
}

rt::Task<RelayProbeResult> relay_probe_command() {
  diagnostics::Operation op("relay_probe");
  std::optional<std::string> endpoint;
  try {
    endpoint = service::credentials().endpoint;
  } catch (const OvError&) {
  }
  if (!endpoint) {
    op.finish_error(service::kNotConnected);
    throw OvError::other(std::string(service::kNotConnected));
  }
  // Room for three tries of 1500 ms each, the full kMaxTries times kTryLimit.
  Instant deadline = std::chrono::steady_clock::now() + 4500ms;
  RelayProbeResult result = co_await probe(deadline, std::move(*endpoint));
  op.finish_ok();
  co_return result;
}

// Reduces an address to its host for the log line, leaving out user data, port, path and query; an
// unreadable address gives an empty string.
std::string host(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return {};
  return std::string(parsed->encoded_host());
}

// The middle sample, or the rounded-down mean of the middle two: {30, 10, 20} gives 20 and {10,
// 21} gives 15. The sum is taken in 64 bits because two large 32-bit values could overflow.
std::optional<std::uint32_t> median_ms(std::vector<std::uint32_t> samples) {
  if (samples.empty()) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  std::size_t mid = samples.size() / 2;
  if (samples.size() % 2 == 1) return samples[mid];
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(samples[mid - 1]) + samples[mid]) / 2);
}

// The relay has to be strictly faster, or the only one that answered. 40 against 40 stays Global,
// 90 against no answer gives China, and no answer from either gives Global.
RelayId choose_auto(std::optional<std::uint32_t> relay_ms, std::optional<std::uint32_t> direct_ms) {
  if (relay_ms && (!direct_ms || *relay_ms < *direct_ms)) return RelayId::China;
  return RelayId::Global;
}

}  // namespace relay
