#pragma once
// The recording of each push-to-talk segment, kept so that its caption rows can replay what the
// user said: "{segment id}-source.wav" (16 kHz mono) in the audio cache, announced to every window
// with "source-audio-ready" {"segmentId", "path"} once the file is complete.

#include <optional>
#include <string>
#include <vector>

#include "platform/webview/app.hpp"

namespace pipeline::orchestrator {

// Takes the segment's id and recording out of the feeder's cells (leaving none and an empty
// recording, so the next segment starts clean at once) and writes them on the blocking pool
// without waiting. Without an id nothing happens and the recording is left as it is. A failed
// write is a Warn line and no event.
void flush_source_audio(std::optional<std::string>& segment_id, std::vector<float>& source_recording,
                        const platform::webview::AppHandle& app);

}  // namespace pipeline::orchestrator
