#pragma once
// Captions of the meeting side from the realtime transcription-and-translation service.
//
// One task per bridge run streams the meeting's live queue into one WebSocket connection at a
// time: the opening message (it holds the API key and is never logged), 100 ms PCM16 frames, and
// at the end of the input a last short frame and an empty text frame. The service's two token
// streams become caption rows through soniox_rows.hpp; rows reach the windows only through
// `CaptionRows`.
//
// Contract:
// - The task is the only reader of its queue and the only user of its rows and connection; the
//   bridge shares only the running flag, which every wait notices within one tick or 50 ms.
// - A connection ends with success (the task ends) or a failure text; the task reconnects after
//   every failure (soniox_reconnect.hpp) unless the bridge stopped or the input closed for good.
// - Deadlines read `SonioxTiming::now`, so tests drive them on a manual clock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pipeline/live_audio/live_audio.hpp"
#include "pipeline/s2s/caption_rows.hpp"
#include "platform/webview/app.hpp"
#include "rt/task.hpp"

namespace pipeline::captions {

// Limits and ticks of the caption task; tests shorten them and drive the clock.
struct SonioxTiming {
  std::function<std::chrono::steady_clock::time_point()> now;  // steady_clock when empty
  std::chrono::milliseconds tick{100};
  std::chrono::milliseconds report_every{5000};
  std::chrono::milliseconds connect_limit{10000};
  std::chrono::milliseconds send_limit{2000};
  // A row whose end marker is not followed by a spoken word closes this long after the marker.
  std::chrono::milliseconds row_close{1500};
  // After the input ended, the service has this long to finish.
  std::chrono::milliseconds tail{8000};
  // The real length of one second of reconnect delay: the delays are whole seconds in the log.
  std::chrono::milliseconds delay_second{1000};

  std::chrono::steady_clock::time_point read_now() const { return now ? now() : std::chrono::steady_clock::now(); }
};

// The service's origin: OV_SONIOX_BASE from the environment when set, else the build setting of
// the same name.
std::string soniox_base();
// The connection's address: the origin and "/transcribe-websocket".
std::string soniox_url();

using RunningFlag = std::shared_ptr<std::atomic<bool>>;

// No value: the task should end. A text: why the connection failed, and the task reconnects.
using SonioxResult = std::optional<std::string>;

rt::Task<SonioxResult> run_soniox_once(const std::string& api_key, const std::string& source_language,
                                       const std::string& target_language, live_audio::Receiver& input,
                                       s2s::CaptionRows& rows, const RunningFlag& running,
                                       const SonioxTiming& timing = {});

// The task body; `session_id` labels the rows and the lines.
rt::Task<void> run_soniox_captions(platform::webview::AppHandle app, std::uint64_t generation, std::string api_key,
                                   std::string source_language, std::string target_language, std::string session_id,
                                   live_audio::Receiver input, RunningFlag running, SonioxTiming timing = {});

}  // namespace pipeline::captions
