/*
 * Applies status changes to the shared record and turns snapshots of it into JSON for the windows.
 * A change enters through set_status(), which derives the microphone fields from the phase, raises
 * the counters and emits both events before the guard is released. The read accessors lock briefly
 * and return copies. Bridge handles are swapped in and out of the slot, leaving their destruction
 * to the caller.
 */
#include "state/app_state.hpp"

#include <utility>

namespace state {

using platform::webview::AppHandle;
using platform::webview::Json;

std::string_view to_text(Phase phase) noexcept {
  switch (phase) {
    case Phase::Idle:
      return "idle";
    case Phase::Waiting:
      return "waiting";
    case Phase::Starting:
      return "starting";
    case Phase::Running:
      return "running";
    case Phase::Stopping:
      return "stopping";
    case Phase::Error:
      return "error";
  }
  return "idle";
}

void to_json(Json& j, Phase phase) { j = std::string(to_text(phase)); }

void to_json(Json& j, const MicControlState& s) {
  j = Json::object();
  j["mode"] = std::string(pipeline::orchestrator::to_text(s.mode));
  j["running"] = s.running;
  j["revision"] = s.revision;
  j["generation"] = s.generation;
}

namespace {

// Shared by the plain status and the stop result, which keeps the latter one flat object with
// previousMicMode beside these keys.
void put_status(Json& j, const ConnectionStatus& s) {
  j["phase"] = std::string(to_text(s.phase));
  j["message"] = s.message;
  j["lastError"] = s.last_error ? Json(*s.last_error) : Json(nullptr);
  j["revision"] = s.revision;
  j["generation"] = s.generation;
  j["roomMicrophone"] = s.room_microphone;
}

}  // namespace

void to_json(Json& j, const ConnectionStatus& s) {
  j = Json::object();
  put_status(j, s);
}

void to_json(Json& j, const MicChange& c) {
  j = Json::object();
  j["state"] = Json(c.state);
  j["previousMode"] = std::string(pipeline::orchestrator::to_text(c.previous_mode));
}

void to_json(Json& j, const BridgeStopped& s) {
  j = Json::object();
  put_status(j, s.status);
  j["previousMicMode"] = std::string(pipeline::orchestrator::to_text(s.previous_mic_mode));
}

AppState::AppState(ReleaseWaiter wait_for_release) : wait_for_release_(std::move(wait_for_release)) {}

MicControlState AppState::set_status(const AppHandle& app, const StatusUpdate& update) {
  auto g = inner.lock();
  return set_status(g, app, update);
}

MicControlState AppState::set_status(InnerGuard& g, const AppHandle& app, const StatusUpdate& update) {
  StateRecord& r = *g;
  switch (update.phase) {
    case Phase::Waiting:
    case Phase::Starting:
      // Faults carry the generation they were raised for, so raising it makes those of an earlier
      // bridge stale: once 4 becomes 5, run_audio_fault_stop() for 4 returns without acting.
      ++r.generation;
      r.running = false;
      r.mode = MicMode::Mute;
      break;
    case Phase::Running:
      // The mode is left alone, so one chosen since the last waiting or starting status survives.
      r.running = true;
      break;
    case Phase::Idle:
    case Phase::Stopping:
    case Phase::Error:
      r.running = false;
      r.mode = MicMode::Mute;
      break;
  }
  ++r.revision;
  // The room-microphone bridge sends nothing into the meeting, so there is no live microphone control.
  if (r.room_microphone) r.running = false;
  r.message = update.message;
  r.last_error = update.last_error;
  r.phase = update.phase;

  // Copied once the fields are final, so the event and the returned value agree.
  MicControlState mic = r.mic_control();
  // Both sends only queue the serialised payload per window, so holding `inner` here is short and
  // is what keeps the windows' view in revision order. A failed send is dropped; the change stands.
  emit_mic_control(app, mic);
  (void)app.emit(kStatusEvent, r.status());
  return mic;
}

void AppState::emit_mic_control(const AppHandle& app, const MicControlState& s) { (void)app.emit(kMicControlEvent, s); }

bool AppState::has_bridge() {
  auto g = inner.lock();
  return static_cast<bool>(g->bridge);
}

ConnectionStatus AppState::status() {
  auto g = inner.lock();
  return g->status();
}

MicControlState AppState::mic_control() {
  auto g = inner.lock();
  return g->mic_control();
}

std::unique_ptr<BridgeHandle> AppState::take_bridge(InnerGuard& g) { return std::exchange(g->bridge, nullptr); }

std::unique_ptr<BridgeHandle> AppState::store_bridge(InnerGuard& g, std::unique_ptr<BridgeHandle> bridge) {
  // Read before the move empties the pointer. A null bridge clears the flag, while take_bridge()
  // leaves it as it was.
  g->room_microphone = bridge && bridge->is_room_microphone();
  return std::exchange(g->bridge, std::move(bridge));
}

void AppState::wait_for_release() const {
  // Calling an empty std::function would throw.
  if (wait_for_release_) wait_for_release_();
}

}  // namespace state
