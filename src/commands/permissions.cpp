// The microphone permission and the system's privacy pane.

#include <utility>

#include "commands/groups.hpp"
#include "commands/readers.hpp"
#include "permissions/permissions.hpp"
#include "permissions/request.hpp"
#include "state/app_state.hpp"

namespace commands {

namespace {

rt::Task<permissions::MicrophonePermission> current_permission() { co_return permissions::microphone_permission(); }

rt::Task<permissions::MicrophonePermission> request_permission(platform::webview::AppHandle app) {
  co_return co_await permissions::request_microphone_permission(app.state<state::AppState>());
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
}

}  // namespace commands
