#pragma once
// A Doubao AST session: one task per direction that keeps one set of caption rows and runs one
// connection after another on the shared task loop, until the queue is closed and drained or the
// bridge stops.
//
// Three failures cannot be cured by reconnecting, so they end the task and stop the whole bridge
// with a message for the user: room captions the service will not start, the service's idle cut,
// and a refused session credential or request. The stop runs on its own task (it takes the
// lifecycle lock and waits for the bridge to stop, which waits for this task), so the session
// only starts it and never waits for it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pipeline/live_audio/live_audio.hpp"
#include "pipeline/orchestrator/modes.hpp"
#include "pipeline/orchestrator/playback_queue.hpp"
#include "pipeline/s2s/doubao_options.hpp"
#include "pipeline/s2s/doubao_realtime.hpp"
#include "pipeline/s2s/realtime_runner.hpp"
#include "platform/webview/app.hpp"
#include "rt/task.hpp"

namespace pipeline::s2s {

// The user message a failed connection stops the whole bridge with, when retrying cannot help:
// room captions that the service will not start, the service's idle cut, a refused session
// credential or request. None: the loop reconnects as usual.
std::optional<std::string> doubao_terminal_message(std::string_view error, bool room);

// Starts the bridge stop for a terminal failure and returns at once (state::stop_on_audio_fault
// when empty; tests count the calls).
using FaultStop =
    std::function<void(const platform::webview::AppHandle& app, std::uint64_t generation, std::string message)>;

// Where a speaking session plays.
struct DoubaoAudioOutput {
  std::uint32_t output_rate = 48000;
  orchestrator::ClipTx clip;
};

// The loop of both task bodies. With `output` every connection runs in translation mode, without
// it in caption mode; the source language "zhen" makes a caption session a room session. The
// rows, the input and the clip are released when it returns.
rt::Task<void> run_doubao_session(platform::webview::AppHandle app, std::uint64_t generation,
                                  orchestrator::Direction direction, std::string segment_id,
                                  std::optional<std::string> source_audio_path, std::string source_language,
                                  std::string target_language, DoubaoOptions options, live_audio::Receiver input,
                                  RunningFlag running, std::optional<DoubaoAudioOutput> output,
                                  DoubaoTiming timing = {}, FaultStop stop = {});

// The speech-to-speech engine of one direction.
rt::Task<void> run_doubao_realtime(platform::webview::AppHandle app, std::uint64_t generation,
                                   orchestrator::Direction direction, std::string segment_id,
                                   std::optional<std::string> source_audio_path, std::string source_language,
                                   std::string target_language, DoubaoOptions options, live_audio::Receiver input,
                                   RunningFlag running, DoubaoAudioOutput output, DoubaoTiming timing = {},
                                   FaultStop stop = {});

// Captions of the meeting side, or bilingual room captions with the source language "zhen".
rt::Task<void> run_doubao_captions(platform::webview::AppHandle app, std::uint64_t generation,
                                   orchestrator::Direction direction, std::string segment_id,
                                   std::string source_language, std::string target_language, DoubaoOptions options,
                                   live_audio::Receiver input, RunningFlag running, DoubaoTiming timing = {},
                                   FaultStop stop = {});

}  // namespace pipeline::s2s
