/*
 * Runs one Doubao session as a series of connections that share one set of caption rows, and sorts
 * a failed connection's error text into "reconnect" or "stop the bridge". Both public task bodies
 * move their arguments into the common loop, and whether an output is passed decides between
 * speech and captions. The loop hands an error to the hook built here; a terminal one starts the
 * bridge stop and ends the loop, while any other leaves the retry to the shared loop. Rows, input
 * and clip outlive a single connection because they sit in the session's own coroutine frame.
 */
#include "pipeline/s2s/doubao_session.hpp"

#include <utility>

#include "state/audio_fault.hpp"

namespace pipeline::s2s {

// The order of the tests matters: a room start failure is matched first. With "session start
// failed: 401 Unauthorized", a room gets the room caption message, while a session outside room
// mode falls through to the rejected-session text.
std::optional<std::string> doubao_terminal_message(std::string_view error, bool room) {
  auto contains = [&](std::string_view s) { return error.find(s) != std::string_view::npos; };
  // The first text is matched as a prefix, so details may follow it; the second must be equal, so
  // the same words with anything appended are not terminal here.
  if (room && (error.starts_with("session start failed") || error == "SessionFailed during start")) {
    return "Room captions could not start. Check your connection and try again.";
  }
  if (contains("idle_timeout")) return "idle_timeout: Translation stopped after 10 minutes of silence.";
  if (contains("401 Unauthorized") || contains("invalid_translation_request")) {
    return std::string(state::kSessionRejected);
  }
  return std::nullopt;
}

rt::Task<void> run_doubao_session(platform::webview::AppHandle app, std::uint64_t generation,
                                  orchestrator::Direction direction, std::string segment_id,
                                  std::optional<std::string> source_audio_path, std::string source_language,
                                  std::string target_language, DoubaoOptions options, live_audio::Receiver input,
                                  RunningFlag running, std::optional<DoubaoAudioOutput> output, DoubaoTiming timing,
                                  FaultStop stop) {
  if (!stop) stop = &state::stop_on_audio_fault;
  const bool room = source_language == "zhen";
  // The segment id and audio path are moved because only the rows need them; the target language
  // is not, since later connections still borrow it.
  CaptionRows rows(generation, app, direction, std::move(segment_id), std::move(source_audio_path), target_language,
                   timing.realtime.now);
  // True ends the loop, false leaves the error to its retry. The captures are references into this
  // coroutine's frame, which stays alive until the loop below has finished.
  const SessionLoop loop{"doubao-ast session", [&](std::string_view error) {
                           auto message = doubao_terminal_message(error, room);
                           if (!message) return false;
                           stop(app, generation, std::move(*message));
                           return true;
                         }};
  co_await run_session_loop(loop, rows, input, running, direction, timing.realtime,
                            [&](CaptionRows& r) -> rt::Task<ConnectionResult> {
                              // Runs once per connection attempt and returns the task without
                              // awaiting it. The references therefore have to point at the
                              // session's parameters and not at locals of this lambda. A null clip
                              // is what selects caption mode.
                              return run_doubao_once({.direction = direction,
                                                      .clip = output ? &output->clip : nullptr,
                                                      .output_rate = output ? output->output_rate : 48000,
                                                      .options = options,
                                                      .source_language = source_language,
                                                      .target_language = target_language,
                                                      .input = input,
                                                      .rows = r,
                                                      .running = running,
                                                      .timing = timing});
                            });
}

rt::Task<void> run_doubao_realtime(platform::webview::AppHandle app, std::uint64_t generation,
                                   orchestrator::Direction direction, std::string segment_id,
                                   std::optional<std::string> source_audio_path, std::string source_language,
                                   std::string target_language, DoubaoOptions options, live_audio::Receiver input,
                                   RunningFlag running, DoubaoAudioOutput output, DoubaoTiming timing, FaultStop stop) {
  // The output becomes an engaged optional, so the connections get a clip and translate into
  // speech.
  co_await run_doubao_session(std::move(app), generation, direction, std::move(segment_id),
                              std::move(source_audio_path), std::move(source_language), std::move(target_language),
                              std::move(options), std::move(input), std::move(running), std::move(output),
                              std::move(timing), std::move(stop));
}

rt::Task<void> run_doubao_captions(platform::webview::AppHandle app, std::uint64_t generation,
                                   orchestrator::Direction direction, std::string segment_id,
                                   std::string source_language, std::string target_language, DoubaoOptions options,
                                   live_audio::Receiver input, RunningFlag running, DoubaoTiming timing,
                                   FaultStop stop) {
  // The first nullopt means the rows have no source audio path, the second means no clip, which
  // keeps the session text only.
  co_await run_doubao_session(std::move(app), generation, direction, std::move(segment_id), std::nullopt,
                              std::move(source_language), std::move(target_language), std::move(options),
                              std::move(input), std::move(running), std::nullopt, std::move(timing), std::move(stop));
}

}  // namespace pipeline::s2s
