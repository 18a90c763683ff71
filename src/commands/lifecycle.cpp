#include "commands/lifecycle.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "commands/readers.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/redact.hpp"
#include "error/ov_error.hpp"
#include "permissions/permissions.hpp"
#include "relay/relay.hpp"
#include "rt/attempt.hpp"
#include "service/session.hpp"

namespace commands {

namespace {

using platform::webview::AppHandle;
using state::AppState;
using state::ConnectionStatus;
using state::Phase;

constexpr const char* kStopped = "Orvenna stopped.";

struct StartArgs {
  settings::Settings settings;
  std::uint64_t generation = 0;
};

// The failure text of a task that ended with an exception: an OvError's display text, otherwise
// the exception's own message.
std::string failure_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const OvError& ov) {
    return ov.display();
  } catch (...) {
    return rt::describe(e);
  }
}

// Waits on the blocking pool until the audio engines the bridge used are gone. Returns the task's
// failure text, if it failed.
rt::Task<std::optional<std::string>> await_release(AppState& st) {
  auto wait = [&st] { st.wait_for_release(); };
  const auto waited = co_await rt::attempt(rt::spawn_blocking(std::move(wait)));
  if (waited.error) co_return rt::describe(waited.error);
  co_return std::nullopt;
}

// The bridge the managed starter built; a missing starter, or a start that returns none, is a
// failure like any other.
rt::Task<std::unique_ptr<pipeline::orchestrator::BridgeHandle>> start_bridge(AppHandle app, settings::Settings settings,
                                                                             std::uint64_t generation) {
  BridgeStarter& starter = app.state<BridgeStarter>();
  auto bridge = co_await starter.start(std::move(settings), app, generation);
  if (!bridge) throw OvError::other("bridge start returned no bridge");
  co_return bridge;
}

rt::Task<ConnectionStatus> bridge_prepare(AppHandle app) {
  AppState& st = app.state<AppState>();
  auto lifecycle = co_await st.lifecycle.lock();
  auto g = st.inner.lock();
  const Phase phase = g->phase;
  if (g->bridge || (phase != Phase::Idle && phase != Phase::Error)) {
    throw OvError::other("A connection operation is already in progress.");
  }
  AppState::set_status(g, app, {"Waiting for meeting audio.", std::nullopt, Phase::Waiting});
  co_return g->status();
}

rt::Task<StartResult> bridge_start(AppHandle app, StartArgs args) {
  AppState& st = app.state<AppState>();
  auto lifecycle = co_await st.lifecycle.lock();
  {
    auto g = st.inner.lock();
    if (g->bridge || g->phase != Phase::Waiting || g->generation != args.generation) {
      throw OvError::other("Connection attempt was cancelled or superseded.");
    }
  }
  // Refused before the starting status, so the same generation can be used again once granted.
  permissions::require_microphone_permission();
  st.set_status(app, {"Opening audio devices\u2026", std::nullopt, Phase::Starting});

  if (auto endpoint = service::global_endpoint()) co_await relay::prepare(args.settings.relay_route, *endpoint);

  const std::uint64_t generation = st.mic_control().generation;
  auto started = co_await rt::attempt(start_bridge(app, std::move(args.settings), generation));
  if (started.error) {
    std::string text = failure_text(started.error);
    diagnostics::error("pipeline", "startup failed before cleanup: {}", diagnostics::redact(text));
    diagnostics::flush();
    // The error status tells the page it may start again, so the engines the failed start opened
    // must be gone first.
    if (auto cleanup = co_await await_release(st)) {
      diagnostics::error("pipeline", "startup audio cleanup task failed");
      text = fmt::format("Audio cleanup failed: {}; {}", *cleanup, text);
    }
    st.set_status(app, {text, text, Phase::Error});
    throw OvError::other(std::move(text));
  }

  StartResult result;
  std::unique_ptr<pipeline::orchestrator::BridgeHandle> displaced;
  {
    auto g = st.inner.lock();
    displaced = AppState::store_bridge(g, std::move(*started.value));
    result.mic_revision = AppState::set_status(g, app, {"Orvenna running.", std::nullopt, Phase::Running}).revision;
    result.status = g->status();
  }
  // The slot was checked empty under the lifecycle lock, so nothing is displaced; if something
  // ever were, it is released where a release belongs.
  if (displaced) {
    auto release = [b = std::move(displaced)]() mutable { b.reset(); };
    co_await rt::spawn_blocking(std::move(release));
  }
  co_return result;
}

rt::Task<ConnectionStatus> bridge_cancel_wait(AppHandle app, std::uint64_t generation) {
  AppState& st = app.state<AppState>();
  auto lifecycle = co_await st.lifecycle.lock();
  auto g = st.inner.lock();
  if (!g->bridge && g->phase == Phase::Waiting && g->generation == generation) {
    AppState::set_status(g, app, {kStopped, std::nullopt, Phase::Idle});
  }
  co_return g->status();
}

rt::Task<state::BridgeStopped> bridge_stop(AppHandle app) {
  AppState& st = app.state<AppState>();
  auto lifecycle = co_await st.lifecycle.lock();
  state::BridgeStopped result;
  std::unique_ptr<pipeline::orchestrator::BridgeHandle> bridge;
  {
    auto g = st.inner.lock();
    result.previous_mic_mode = g->mode;
    bridge = AppState::take_bridge(g);
    if (!bridge) {
      AppState::set_status(g, app, {kStopped, std::nullopt, Phase::Idle});
      result.status = g->status();
      co_return result;
    }
  }

  const auto started = std::chrono::steady_clock::now();
  st.set_status(app, {"Stopping", std::nullopt, Phase::Stopping});
  // The capture stop inside the release waits for in-flight callbacks: off the workers, outside
  // `inner`. A named job: g++ 12 may destroy a temporary inside the co_await twice.
  auto release = [b = std::move(bridge)]() mutable { b.reset(); };
  co_await rt::spawn_blocking(std::move(release));

  if (auto cleanup = co_await await_release(st)) {
    std::string text = fmt::format("Audio cleanup failed: {}", *cleanup);
    st.set_status(app, {text, text, Phase::Error});
    throw OvError::other(std::move(text));
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  diagnostics::info("pipeline", "bridge stopped; audio cleanup completed in {} ms", ms);
  auto g = st.inner.lock();
  AppState::set_status(g, app, {kStopped, std::nullopt, Phase::Idle});
  result.status = g->status();
  co_return result;
}

}  // namespace

void to_json(Json& j, const StartResult& r) {
  j = Json(r.status);
  j["micRevision"] = r.mic_revision;
}

void register_lifecycle(Table& table) {
  table.async("bridge_prepare", Logged::Yes, no_args,
              [](Call call, NoArgs) { return bridge_prepare(std::move(call.app)); });
  table.sync("bridge_status", Logged::Yes, no_args,
             [](const Call& call, NoArgs) { return call.app.state<AppState>().status(); });
  table.async(
      "bridge_cancel_wait", Logged::Yes, [](const Args& a) { return a.required<std::uint64_t>("generation"); },
      [](Call call, std::uint64_t generation) { return bridge_cancel_wait(std::move(call.app), generation); });
  table.async("bridge_stop", Logged::Yes, no_args, [](Call call, NoArgs) { return bridge_stop(std::move(call.app)); });
}

void register_bridge_start(Table& table) {
  table.async(
      "bridge_start", Logged::Yes,
      [](const Args& a) {
        StartArgs args{a.required<settings::Settings>("settings"), a.required<std::uint64_t>("generation")};
        // Before the operation starts, so that nothing the start logs can carry the credentials.
        diagnostics::register_settings(args.settings);
        return args;
      },
      [](Call call, StartArgs args) { return bridge_start(std::move(call.app), std::move(args)); });
}

}  // namespace commands
