#pragma once
// The Gemini Live engine: the shared session runner speaking the bidirectional content stream
// with a live-translation model (JSON frames, the key in the query, 16 kHz PCM out, 24 kHz back,
// transcripts of both sides), with a summary of each connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "pipeline/s2s/realtime_runner.hpp"

namespace pipeline::s2s {

// The service's wss origin: OV_GEMINI_LIVE_BASE from the environment when set, else the built-in.
std::string gemini_live_base();

// The stream's address with the key in its query. The key is percent-encoded, so one holding
// '&', '#', '=' or a blank cannot add parameters or cut the address, and it is registered as a
// secret (both forms), since an address may end up in a text that is logged.
std::string gemini_live_url(std::string_view base, std::string_view key);

// What one connection sent and received, for its summary line.
struct GeminiSessionStats {
  std::uint64_t input_samples = 0;
  double input_energy = 0.0;
  std::uint64_t frames = 0;
  std::uint64_t input_transcripts = 0;
  std::uint64_t output_transcripts = 0;
  std::uint64_t audio_chunks = 0;
  std::uint64_t other = 0;
  orchestrator::Direction direction = orchestrator::Direction::Outgoing;

  // Counts a message that is neither a setup acknowledgement nor server content, and logs it
  // (cut to 400 characters) unless it is a session-resumption update.
  void note_other(const nlohmann::json& message);
  std::string summary_line() const;
};

rt::Task<void> run_gemini_realtime(platform::webview::AppHandle app, std::string key, std::string target_language,
                                   std::string segment_id, std::optional<std::string> source_audio_path,
                                   live_audio::Receiver input, orchestrator::ClipTx clip, RunningFlag running,
                                   std::uint64_t generation, std::uint32_t output_rate,
                                   orchestrator::Direction direction, RealtimeTiming timing = {});

rt::Task<ConnectionResult> run_gemini_once(const std::string& key, const std::string& target_language,
                                           live_audio::Receiver& input, orchestrator::ClipTx& clip, CaptionRows& rows,
                                           const RunningFlag& running, std::uint32_t output_rate,
                                           orchestrator::Direction direction, const RealtimeTiming& timing);

}  // namespace pipeline::s2s
