/*
 * Turns two native requests, the microphone prompt and the opening of the privacy pane, into
 * awaitable answers. Each hands the sending end of a fresh channel to code that runs elsewhere and
 * suspends on the receiving end; a channel that closes without a value counts as failure.
 */
#include "permissions/request.hpp"

#include "audio/native/ov_audio.h"
#include "error/ov_error.hpp"
#include "rt/channel.hpp"

namespace permissions {

namespace {
using Answered = rt::Sender<bool>;

// The native completion: may run on any thread, so it only sends.
void on_answered(void* context) {
  // Takes over the heap sender made in request_microphone_permission. It is deleted here, so the
  // completion must run only once per request.
  auto* tx = static_cast<Answered*>(context);
  (void)tx->try_send(true);
  delete tx;
}
}  // namespace

MicrophonePermission microphone_permission() { return read_microphone_permission(); }

rt::Task<MicrophonePermission> request_microphone_permission(state::AppState& state) {
  // The guard lives in the coroutine's frame and so stays held across the wait below. has_bridge
  // is asked only once the lock is ours.
  auto guard = state.lifecycle.try_lock();
  if (!guard || state.has_bridge()) throw error::OvError::other("Stop translation before checking audio");
  if (read_microphone_permission() == MicrophonePermission::NotDetermined) {
    auto channel = rt::unbounded_channel<bool>();
    auto rx = std::move(channel.second);
    ov_request_microphone(on_answered, new Answered(std::move(channel.first)));
    auto answer = co_await rx.recv();
    if (!answer) throw error::OvError::other("Unable to request microphone permission");
  }
  // Read again, because the channel's value only says that the prompt ended, not what the user
  // chose.
  auto permission = read_microphone_permission();
  co_return permission;
}

rt::Task<void> open_audio_privacy(platform::webview::AppHandle app, AudioTarget target) {
  auto channel = rt::unbounded_channel<bool>();
  auto rx = std::move(channel.second);
  const bool microphone = target == AudioTarget::Microphone;
  try {
    // The sender travels with the task: a task the loop drops closes the channel unanswered.
    app.run_on_main_thread([tx = std::move(channel.first), microphone]() mutable {
      (void)tx.try_send(ov_open_privacy_settings(microphone));
    });
  } catch (const std::exception&) {
    throw error::OvError::other("Unable to open System Settings");
  }
  auto opened = co_await rx.recv();
  if (!opened || !*opened) throw error::OvError::other("Open System Settings → Privacy & Security manually");
}

}  // namespace permissions
