#pragma once
// Captions the meeting side row by row: one streaming recognition session after another, with the
// last definite utterances as context, feeding the row captioner. Sessions are replaced before they
// grow old, closed with a bounded wait, and reopened after a failure with a warning and a pause.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "pipeline/asr_captions/session.hpp"
#include "pipeline/provider/provider.hpp"
#include "platform/webview/app.hpp"
#include "rt/task.hpp"

namespace pipeline::asr_captions {

inline constexpr std::string_view kIncomingUnstableWarning =
    "Realtime incoming connection unstable; some speech may be missing. Ask the other speaker to repeat.";

// Ends by itself once `running` turns false or the input closes, after giving outstanding
// translations `timing.finish_wait` to arrive. Never fails.
rt::Task<void> run_asr_captions(platform::webview::AppHandle app, std::uint64_t generation, std::string session_id,
                                std::string source_language, std::string target_language, Input input,
                                std::shared_ptr<std::atomic<bool>> running, provider::SharedAsr recogniser,
                                provider::SharedLlm translator, SessionTiming timing = {});

}  // namespace pipeline::asr_captions
