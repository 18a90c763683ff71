#pragma once
// Speech the user injects into the meeting besides their own voice: a quick phrase (fixed text,
// spoken without translation, its audio from the phrase cache) or typed text (translated, then
// spoken). The outgoing feeder drains the bridge's queue, reserves each item's playback clip in
// queue order and starts one of these tasks for it, so items are heard in the order they were
// queued however long each takes to prepare.
//
// Both tasks are detached: releasing the bridge does not stop them, and a clip whose playback
// queue is gone swallows what they send. Their failures are logged only; the reserved clip then
// ends empty and playback goes on with the next one.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/orchestrator/services.hpp"
#include "pipeline/orchestrator/synthesis_choice.hpp"

namespace pipeline::orchestrator {

// One finished "caption" row (phase "tts") with the label as its source and the cache file as its
// translated audio, after the phrase's samples went into `clip` at `output_rate`.
void spawn_phrase(platform::webview::AppHandle app, PhraseTts tts, std::string label, std::string text,
                  std::string target_language, Direction direction, std::uint32_t output_rate, ClipTx clip);

// The text through the one-sentence staged step as one definite sentence, under a fresh row id.
void spawn_injected_text(const BridgeServices& services, platform::webview::AppHandle app, std::string text,
                         std::string source_language, std::string target_language, TypedTextProviders providers,
                         TranslationHistory history, SharedFlag running, Direction direction, std::uint32_t output_rate,
                         ClipTx clip);

// The configured quick phrases as (label, text) pairs: each text trimmed of Unicode white space,
// blank ones skipped, label and text equal.
std::vector<std::pair<std::string, std::string>> parse_quick_phrases(const std::vector<std::string>& texts);

}  // namespace pipeline::orchestrator
