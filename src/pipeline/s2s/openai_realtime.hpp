#pragma once
// The OpenAI realtime translation engine: the shared session runner speaking the service's
// realtime translation protocol (JSON text frames, a bearer key, 24 kHz PCM both ways, streaming
// transcripts of the source and of the translation).

#include <cstdint>
#include <optional>
#include <string>

#include "pipeline/s2s/realtime_runner.hpp"

namespace pipeline::s2s {

// The service's wss origin: OV_OPENAI_REALTIME_BASE from the environment when set, else the
// built-in one.
std::string openai_realtime_base();

// The task body of one live queue; ends on a successful connection, a closed queue after an
// error, or the running flag. Releasing the clip at the end lets the playback queue move on.
rt::Task<void> run_openai_realtime(platform::webview::AppHandle app, std::string key, std::string target_language,
                                   std::string segment_id, std::optional<std::string> source_audio_path,
                                   live_audio::Receiver input, orchestrator::ClipTx clip, RunningFlag running,
                                   std::uint64_t generation, std::uint32_t output_rate,
                                   orchestrator::Direction direction, RealtimeTiming timing = {});

// One connection: no value when the session is over, else the error the loop reconnects after.
rt::Task<ConnectionResult> run_session_once(const std::string& key, const std::string& target_language,
                                            live_audio::Receiver& input, orchestrator::ClipTx& clip, CaptionRows& rows,
                                            const RunningFlag& running, std::uint32_t output_rate,
                                            orchestrator::Direction direction, const RealtimeTiming& timing);

}  // namespace pipeline::s2s
