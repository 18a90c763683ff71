#pragma once
// The bridge's life as the page drives it: prepare (hands out the generation of the coming start),
// start, cancel of a start that never came, stop, and the status read.
//
// The four commands that change anything hold AppState::lifecycle from before their first check to
// after their last status change, so they and the audio-fault stop never interleave; `inner` is
// taken only for checks, slot changes and snapshots. A bridge handle is released, and the audio
// engines' release is awaited, on the blocking pool.
//
// The start reaches the bridge through one seam, a BridgeStarter in the application's managed
// state: the set-up step registers the real start, tests a scripted one.

#include <cstdint>
#include <functional>
#include <memory>

#include "commands/dispatcher.hpp"
#include "pipeline/orchestrator/bridge_handle.hpp"
#include "platform/webview/app.hpp"
#include "rt/task.hpp"
#include "settings/settings.hpp"
#include "state/app_state.hpp"

namespace commands {

struct BridgeStarter {
  // Opens a bridge for `generation` or throws the start's failure. A failed start leaves nothing
  // open but the audio engines whose release the command then awaits.
  using Start = std::function<rt::Task<std::unique_ptr<pipeline::orchestrator::BridgeHandle>>(
      settings::Settings, platform::webview::AppHandle, std::uint64_t)>;
  Start start;
};

// Result of the start command: the six status keys, then "micRevision".
struct StartResult {
  state::ConnectionStatus status;
  std::uint64_t mic_revision = 0;
};
void to_json(Json& j, const StartResult& r);

// bridge_prepare, bridge_cancel_wait, bridge_stop and bridge_status.
void register_lifecycle(Table& table);
// bridge_start, for a table whose application manages a BridgeStarter.
void register_bridge_start(Table& table);

}  // namespace commands
