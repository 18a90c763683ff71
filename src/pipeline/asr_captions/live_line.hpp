#pragma once
// The rolling live line of the meeting side: the words of earlier recognition sessions followed
// by the latest partial of the current one, kept to its last 2000 characters.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pipeline/asr_captions/session.hpp"
#include "pipeline/provider/provider.hpp"
#include "platform/webview/app.hpp"
#include "rt/task.hpp"

namespace pipeline::asr_captions {

inline constexpr std::size_t kLiveLineChars = 2000;

// committed and tail joined, cut at a word boundary to at most kLiveLineChars characters.
std::string rolling(std::string_view committed, std::string_view tail);

// Sends "caption-live" {generation, direction "incoming", text} to every window; an empty text
// means there is no live line. Failures are dropped.
void emit_live(const platform::webview::AppHandle& app, std::uint64_t generation, const std::string& text);

// Timing of the line's loop; tests shorten the waits and drive the clock.
struct LiveLineTiming {
  std::function<std::chrono::steady_clock::time_point()> now;  // steady_clock when empty
  std::chrono::milliseconds tick{100};
  std::chrono::milliseconds reconnect_pause{1000};
  // The line clears once no partial came for more than this many whole seconds.
  std::chrono::seconds clear_after_silence{3};
  // A session is closed and replaced once it is this old (whole seconds), or, past
  // quiet_rotate_age, at a pause of quiet_rotate_silence, so that no session reaches the service's
  // length limit mid-sentence.
  std::chrono::seconds rotate_age{240};
  std::chrono::seconds quiet_rotate_age{60};
  std::chrono::milliseconds quiet_rotate_silence{600};
  // How long a session whose audio ended may take to deliver its last partials before it is cut.
  std::chrono::milliseconds close_wait{8000};
};

// Streams the meeting side's audio through `recogniser` in back-to-back sessions and keeps the
// windows' live line up to date. Ends (clearing the line) once `running` turns false or the input
// closes; recognition failures only restart the session.
rt::Task<void> run_live_line(platform::webview::AppHandle app, std::uint64_t generation, std::string language,
                             Input input, std::shared_ptr<std::atomic<bool>> running, provider::SharedAsr recogniser,
                             LiveLineTiming timing = {});

}  // namespace pipeline::asr_captions
