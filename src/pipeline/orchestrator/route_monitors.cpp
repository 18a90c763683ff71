#include "pipeline/orchestrator/route_monitors.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "error/ov_error.hpp"
#include "state/audio_fault.hpp"

namespace pipeline::orchestrator {

rt::Task<void> MonitorTiming::pause(std::chrono::nanoseconds d) const {
  if (sleep) {
    co_await sleep(d);
  } else {
    co_await rt::sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
  }
}

namespace {

// Silences the bridge before the fault stop runs, so the feeders stop feeding at their next turn.
void escalate(const platform::webview::AppHandle& app, const BridgeCells& cells, std::uint64_t generation,
              std::string reason) {
  cells.running->store(false, std::memory_order_release);
  cells.mic_mode->store(MicMode::Mute, std::memory_order_release);
  cells.mic_active->store(false, std::memory_order_release);
  cells.mode_generation->fetch_add(1, std::memory_order_acq_rel);
  state::stop_on_audio_fault(app, generation, std::move(reason));
}

// A blocking job's failure as text: an OvError's display text, otherwise the runtime's description.
std::string failure_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const OvError& ov) {
    return ov.display();
  } catch (...) {
    return rt::describe(e);
  }
}

void emit_health(const platform::webview::AppHandle& app, std::uint64_t generation, const std::string& error) {
  nlohmann::ordered_json payload;
  payload["generation"] = generation;
  payload["source"] = "meeting";
  payload["error"] = error;
  try {
    (void)app.emit("audio-route-health", payload);
  } catch (...) {  // a report that cannot be delivered still counts as made
  }
}

}  // namespace

rt::Task<void> run_route_health(RouteHealthArgs a) {
  const auto period = a.duck ? a.timing.duck_period : a.timing.health_period;
  MonitorInstant last_report = a.timing.read_now() - std::chrono::seconds(1);
  for (;;) {
    co_await a.timing.pause(period);
    std::shared_ptr<ProcessGuard> guard = a.guard.lock();
    if (!guard) co_return;

    bool mute;
    if (a.effective_mode == settings::IncomingMode::Full) {
      mute = true;
    } else if (!a.duck) {
      mute = false;
    } else {
      mute = a.cells.mic_active->load(std::memory_order_acquire);
    }

    std::string error;
    try {
      // The job owns the strong reference and lets it go when it ends; a release of the bridge in
      // the meantime then stops the tap there, off the runtime's workers.
      auto refresh = [g = std::move(guard), mute]() mutable {
        auto held = std::move(g);
        held->refresh(mute);
      };
      co_await rt::spawn_blocking(std::move(refresh));
    } catch (...) {
      auto e = std::current_exception();
      if (rt::is_cancellation(e)) throw;
      error = failure_text(e);
    }

    const MonitorInstant now = a.timing.read_now();
    if (!error.empty() || now - last_report >= a.timing.report_interval) {
      emit_health(a.app, a.generation, error);
      last_report = now;
    }
    if (!error.empty()) {
      escalate(a.app, a.cells, a.generation, std::move(error));
      co_return;
    }
  }
}

void check_identity(const AudioBackend& audio, const audio::route::RouteSnapshot& start, const std::string& bundle_id) {
  if (!audio.require_microphone_permission || !audio.list_devices || !audio.meeting_outputs) {
    throw OvError::audio_device_failed("the audio route check is not available in this build");
  }
  try {
    audio.require_microphone_permission();
  } catch (const OvError& e) {
    // The permission reader words its refusal as a plain error; the monitor reports it as the
    // audio device failure it is, with the same message.
    if (e.kind() == OvError::Kind::AudioDeviceFailed) throw;
    throw OvError::audio_device_failed(e.payload());
  }
  const std::optional<std::string> microphone =
      start.input_follows_default ? std::nullopt : std::optional<std::string>(start.input_name);
  auto rebuild = [&] {
    const auto listing = audio.list_devices();
    auto outputs = audio.meeting_outputs(bundle_id, false);
    if (outputs.empty()) outputs = start.meeting_outputs;
    return audio::route::RouteSnapshot::build(listing, microphone, start.override_uid, start.override_matched,
                                              std::move(outputs));
  };
  // The listing and the meeting's outputs are two reads; a route change between them gives a torn
  // pair that cannot be matched. Reading both again sees the settled route, so a real failure
  // still stops the bridge with its own reason, and a change with the identity one.
  std::optional<audio::route::RouteSnapshot> rebuilt;
  try {
    rebuilt.emplace(rebuild());
  } catch (const OvError&) {
    rebuilt.emplace(rebuild());
  }
  if (!(*rebuilt == start)) throw OvError::audio_device_failed(kIdentityChanged);
}

rt::Task<void> run_identity_monitor(IdentityArgs a) {
  for (;;) {
    co_await a.timing.pause(a.timing.identity_period);
    std::optional<std::string> reason;
    try {
      auto check = [audio = a.audio, start = a.start, bundle = a.bundle_id] { check_identity(audio, start, bundle); };
      co_await rt::spawn_blocking(std::move(check));
    } catch (const OvError& e) {
      reason = e.display();
    } catch (...) {
      auto e = std::current_exception();
      if (rt::is_cancellation(e)) throw;
      reason = fmt::format("audio route monitor task failed: {}", rt::describe(e));
    }
    if (reason) {
      escalate(a.app, a.cells, a.generation, std::move(*reason));
      co_return;
    }
  }
}

}  // namespace pipeline::orchestrator
