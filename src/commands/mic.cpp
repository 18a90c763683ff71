// The microphone mode, quick phrases and typed text of the running bridge, and the two feature
// reads. All are answered on the delivering thread under the short state lock only, so they answer
// at once even while a start or stop holds the lifecycle lock.

#include <optional>
#include <string>
#include <utility>

#include "commands/groups.hpp"
#include "commands/readers.hpp"
#include "diagnostics/log.hpp"
#include "error/ov_error.hpp"
#include "relay/relay.hpp"
#include "service/session.hpp"
#include "state/app_state.hpp"
#include "text/utf8.hpp"

namespace commands {

namespace {

using pipeline::orchestrator::MicMode;
using platform::webview::AppHandle;
using state::AppState;

struct SetMicMode {
  std::optional<MicMode> mode;  // none: toggle
  std::optional<std::uint64_t> expected_revision;
  std::uint64_t generation = 0;
};

struct Phrase {
  std::string label;
  std::string text;
};

bool blank(std::string_view text) { return text::utf8::trim_if(text, text::utf8::is_white_space).empty(); }

state::MicChange set_mic_mode(const AppHandle& app, const SetMicMode& request) {
  auto g = app.state<AppState>().inner.lock();
  state::StateRecord& r = *g;
  const MicMode current = r.mode;
  // A request built on an older picture than the state's is not applied; the page catches up
  // from the answer. Checked first, so a stale request never fails.
  if (request.generation != r.generation || (request.expected_revision && *request.expected_revision != r.revision)) {
    return {r.mic_control(), current};
  }
  if (!r.bridge || !r.bridge->is_running() || !r.running) throw OvError::not_running();

  const MicMode target = request.mode.value_or(current == MicMode::Mute ? MicMode::Translate : MicMode::Mute);
  if (target != current) {
    diagnostics::info("pipeline", "microphone mode set to {}", pipeline::orchestrator::debug_name(target));
    r.bridge->set_mic_mode(target);
    r.mode = target;
  }
  // The same mode still moves the revision, so the page learns its request was seen.
  ++r.revision;
  const state::MicControlState mic = r.mic_control();
  AppState::emit_mic_control(app, mic);
  return {mic, current};
}

void say_phrase(const AppHandle& app, Phrase phrase) {
  if (blank(phrase.text)) return;
  auto g = app.state<AppState>().inner.lock();
  if (!g->bridge) throw OvError::not_running();
  g->bridge->inject_phrase(std::move(phrase.label), std::move(phrase.text));
}

void speak_text(const AppHandle& app, std::string text) {
  if (blank(text)) return;
  auto g = app.state<AppState>().inner.lock();
  if (!g->bridge) throw OvError::not_running();
  g->bridge->inject_text(std::move(text));
}

bool relay_available() {
  // Without a relay there is nothing to offer, and the session is not read at all.
  if (!relay::relay_available()) return false;
  try {
    (void)service::credentials();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void register_mic(Table& table) {
  table.sync("bridge_mic_control_state", Logged::No, no_args,
             [](const Call& call, NoArgs) { return call.app.state<AppState>().mic_control(); });
  table.sync(
      "bridge_set_mic_mode", Logged::Yes,
      [](const Args& a) {
        return SetMicMode{a.optional<MicMode>("mode"), a.optional<std::uint64_t>("expectedRevision"),
                          a.required<std::uint64_t>("generation")};
      },
      [](const Call& call, const SetMicMode& request) { return set_mic_mode(call.app, request); });
  table.sync(
      "bridge_say_phrase", Logged::Yes,
      [](const Args& a) {
        return Phrase{a.required<std::string>("label"), a.required<std::string>("text")};
      },
      [](const Call& call, Phrase phrase) { say_phrase(call.app, std::move(phrase)); });
  table.sync(
      "bridge_speak_text", Logged::Yes, [](const Args& a) { return a.required<std::string>("text"); },
      [](const Call& call, std::string text) { speak_text(call.app, std::move(text)); });
  table.sync("live_captions_available", Logged::Yes, no_args, [](const Call&, NoArgs) { return true; });
  table.sync("relay_available", Logged::Yes, no_args, [](const Call&, NoArgs) { return relay_available(); });
}

}  // namespace commands
