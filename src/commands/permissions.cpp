// The microphone permission and the system's privacy pane.

#include <optional>
#include <string>
#include <utility>

#include "commands/groups.hpp"
#include "commands/readers.hpp"
#include "permissions/check.hpp"
#include "permissions/permissions.hpp"
#include "permissions/request.hpp"
#include "state/app_state.hpp"

namespace commands {

namespace {

// Serves the page's audio permission commands: reading and requesting the microphone permission,
// opening the privacy pane for a target and checking an input. The small coroutines here adapt the
// permissions functions to the task-returning handlers installed at the end, and application state
// is reached through the handle each command receives.
rt::Task<permissions::MicrophonePermission> current_permission() { co_return permissions::microphone_permission(); }

// The handle is taken by value so it lives in the coroutine frame across the await; a reference
// would dangle once the handler returned.
rt::Task<permissions::MicrophonePermission> request_permission(platform::webview::AppHandle app) {
  co_return co_await permissions::request_microphone_permission(app.state<state::AppState>());
}

struct CheckArgs {
  permissions::AudioTarget target;
  std::optional<std::string> device;
  std::string bundle;
};

// The reply keeps "state" before "peak".
rt::Task<nlohmann::ordered_json> check_input(platform::webview::AppHandle app, CheckArgs args) {
  // The default JSON type sorts its keys, which would put "peak" first.
  co_return permissions::to_json(co_await permissions::check_audio_input(
      app.state<state::AppState>(), args.target, std::move(args.device), std::move(args.bundle)));
}

}  // namespace

void register_permissions(Table& table) {
  table.async("microphone_permission", Logged::Yes, no_args, [](Call, NoArgs) { return current_permission(); });
  table.async("request_microphone_permission", Logged::Yes, no_args,
              [](Call call, NoArgs) { return request_permission(std::move(call.app)); });
  table.async(
      "open_audio_privacy", Logged::Yes, [](const Args& a) { return a.required<permissions::AudioTarget>("target"); },
      [](Call call, permissions::AudioTarget target) {
        return permissions::open_audio_privacy(std::move(call.app), target);
      });
  table.async(
      "check_audio_input", Logged::Yes,
      [](const Args& a) {
        // Braces evaluate left to right, so the arguments are read in field order; only the device
        // may be absent.
        return CheckArgs{a.required<permissions::AudioTarget>("target"), a.optional<std::string>("device"),
                         a.required<std::string>("bundle")};
      },
      [](Call call, CheckArgs args) { return check_input(std::move(call.app), std::move(args)); });
}

}  // namespace commands
