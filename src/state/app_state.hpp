#pragma once
// The one shared record of what the bridge is doing: the bridge slot, the status the windows show,
// the revision and generation counters and the microphone control state.
//
// Two locks, always taken in this order:
//   co_await state.lifecycle.lock()   one holder at a time, FIFO; held across awaits for a whole
//                                     prepare, start, cancel, stop or fault stop. The update
//                                     installation only try_lock()s it.
//   auto g = state.inner.lock()       a short blocking section over the record; never held across an
//                                     await, never while a bridge handle is destroyed (take the handle
//                                     out with take_bridge()/store_bridge() and drop it afterwards).
//
// Every status change goes through set_status(), which emits "mic-control-state" and then
// "bridge-status-changed" to every window while `inner` is held, so windows see changes in revision
// order. The application's own listeners of those events run inside that section: they must not
// touch the state.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pipeline/orchestrator/bridge_handle.hpp"
#include "pipeline/orchestrator/modes.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/json.hpp"
#include "rt/mutex.hpp"

namespace state {

using pipeline::orchestrator::BridgeHandle;
using pipeline::orchestrator::MicMode;

enum class Phase : std::uint8_t { Idle = 0, Waiting = 1, Starting = 2, Running = 3, Stopping = 4, Error = 5 };

// "idle", "waiting", "starting", "running", "stopping", "error".
std::string_view to_text(Phase phase) noexcept;

// The argument of a status change.
struct StatusUpdate {
  std::string message;
  std::optional<std::string> last_error;
  Phase phase = Phase::Idle;
};

// Payload of "mic-control-state": {"mode","running","revision","generation"}.
struct MicControlState {
  MicMode mode = MicMode::Mute;
  bool running = false;
  std::uint64_t revision = 0;
  std::uint64_t generation = 0;
  bool operator==(const MicControlState&) const = default;
};

// Payload of "bridge-status-changed":
// {"phase","message","lastError" (null when absent),"revision","generation","roomMicrophone"}.
struct ConnectionStatus {
  Phase phase = Phase::Idle;
  std::string message;
  std::optional<std::string> last_error;
  std::uint64_t revision = 0;
  std::uint64_t generation = 0;
  bool room_microphone = false;
  bool operator==(const ConnectionStatus&) const = default;
};

// Result of the microphone-mode command: {"state","previousMode"}.
struct MicChange {
  MicControlState state;
  MicMode previous_mode = MicMode::Mute;
};

// Result of the stop command: the six keys of ConnectionStatus, then "previousMicMode".
struct BridgeStopped {
  ConnectionStatus status;
  MicMode previous_mic_mode = MicMode::Mute;
};

void to_json(platform::webview::Json& j, Phase phase);
void to_json(platform::webview::Json& j, const MicControlState& s);
void to_json(platform::webview::Json& j, const ConnectionStatus& s);
void to_json(platform::webview::Json& j, const MicChange& c);
void to_json(platform::webview::Json& j, const BridgeStopped& s);

inline constexpr std::string_view kMicControlEvent = "mic-control-state";
inline constexpr std::string_view kStatusEvent = "bridge-status-changed";

// The record behind AppState::inner.
struct StateRecord {
  std::unique_ptr<BridgeHandle> bridge;
  std::string message;
  std::optional<std::string> last_error;
  Phase phase = Phase::Idle;
  std::uint64_t revision = 0;    // +1 on every status change and every microphone-mode change
  std::uint64_t generation = 0;  // +1 on every waiting or starting status
  MicMode mode = MicMode::Mute;
  bool running = false;          // whether the microphone control is live
  bool room_microphone = false;  // whether the last stored bridge was the room-microphone variant

  MicControlState mic_control() const { return {mode, running, revision, generation}; }
  ConnectionStatus status() const { return {phase, message, last_error, revision, generation, room_microphone}; }
};

class AppState {
 public:
  class InnerGuard {
   public:
    StateRecord* operator->() const noexcept { return record_; }
    StateRecord& operator*() const noexcept { return *record_; }

   private:
    friend class AppState;
    InnerGuard(std::unique_lock<std::mutex> lock, StateRecord* record) : lock_(std::move(lock)), record_(record) {}
    std::unique_lock<std::mutex> lock_;
    StateRecord* record_;
  };

  // The blocking mutex over the record.
  class Inner {
   public:
    InnerGuard lock() { return InnerGuard(std::unique_lock(mu_), &record_); }

   private:
    std::mutex mu_;
    StateRecord record_;
  };

  // Blocks until the audio engines retired by stopped captures are released. Run it on the
  // blocking pool only. The default returns at once.
  using ReleaseWaiter = std::function<void()>;

  explicit AppState(ReleaseWaiter wait_for_release = {});
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  Inner inner;
  rt::AsyncMutex lifecycle;

  // Applies a status change and emits both events; returns the microphone control state after it.
  MicControlState set_status(const platform::webview::AppHandle& app, const StatusUpdate& update);
  // The same inside a section that already holds `inner`.
  static MicControlState set_status(InnerGuard& g, const platform::webview::AppHandle& app, const StatusUpdate& update);
  // Emits "mic-control-state" (the microphone-mode command does so itself, under `inner`).
  static void emit_mic_control(const platform::webview::AppHandle& app, const MicControlState& s);

  bool has_bridge();
  ConnectionStatus status();
  MicControlState mic_control();

  // Takes the bridge out of the slot (empty afterwards). Destroy the result outside `inner`.
  static std::unique_ptr<BridgeHandle> take_bridge(InnerGuard& g);
  // Puts a started bridge into the slot and records whether it is the room-microphone variant.
  // Returns the bridge that was still there, to be destroyed outside `inner`.
  static std::unique_ptr<BridgeHandle> store_bridge(InnerGuard& g, std::unique_ptr<BridgeHandle> bridge);

  void wait_for_release() const;

 private:
  ReleaseWaiter wait_for_release_;
};

}  // namespace state
