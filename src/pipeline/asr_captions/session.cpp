/*
 * Puts two kinds of audio source behind one interface and turns the ways a recognition task can
 * end into a single optional error. A loop waits on the input's readiness and then takes a chunk
 * without blocking, while the task writes its failure into a shared outcome. That outcome is to be
 * read after the join, together with whether the task was aborted and whether audio was still
 * open.
 */
#include "pipeline/asr_captions/session.hpp"

#include <exception>

#include "diagnostics/log.hpp"

namespace pipeline::asr_captions {

Input::Input(live_audio::Receiver live) : kind_(std::move(live)) {}
Input::Input(rt::Receiver<Samples> channel) : kind_(std::move(channel)) {}

rt::Task<void> Input::ready() {
  if (auto* live = std::get_if<live_audio::Receiver>(&kind_)) {
    co_await live->ready();
  } else {
    co_await std::get<rt::Receiver<Samples>>(kind_).ready();
  }
}

std::variant<InputChunk, Input::TryEnd> Input::try_recv() {
  if (auto* live = std::get_if<live_audio::Receiver>(&kind_)) {
    auto got = live->try_recv();
    if (auto* chunk = std::get_if<live_audio::ReceivedChunk>(&got)) {
      // The count is in samples, and 16 kHz gives 16 of them per millisecond: 1600 dropped samples
      // are logged as 100 ms.
      if (chunk->dropped > 0) diagnostics::warn("captions", "asr caption input dropped {} ms", chunk->dropped / 16);
      return InputChunk{std::move(chunk->samples), chunk->age_ms};
    }
    return std::get<live_audio::Receiver::TryEnd>(got) == live_audio::Receiver::TryEnd::Ended ? TryEnd::Ended
                                                                                              : TryEnd::Empty;
  }
  auto& channel = std::get<rt::Receiver<Samples>>(kind_);
  // Queued chunks are handed out before the closed state is looked at, so closing the channel
  // loses none of them. The flag set below is what is_closed reports for this kind, which
  // therefore turns true at a receive and not at the moment of closing.
  if (auto chunk = channel.try_recv()) return InputChunk{std::move(*chunk), 0};
  if (channel.is_closed()) {
    channel_closed_ = true;
    return TryEnd::Ended;
  }
  return TryEnd::Empty;
}

rt::Task<std::optional<InputChunk>> Input::recv() {
  for (;;) {
    auto got = try_recv();
    if (auto* chunk = std::get_if<InputChunk>(&got)) co_return std::move(*chunk);
    if (std::get<TryEnd>(got) == TryEnd::Ended) co_return std::nullopt;
    // Readiness is a hint to try again; the loop returns to try_recv for the actual result.
    co_await ready();
  }
}

bool Input::is_closed() {
  if (auto* live = std::get_if<live_audio::Receiver>(&kind_)) return live->is_closed();
  return channel_closed_;
}

void Input::prepare_connection() {
  if (auto* live = std::get_if<live_audio::Receiver>(&kind_)) live->prepare_connection();
}

provider::AudioStream chunk_stream(rt::Receiver<Samples> audio) { return provider::AudioStream(std::move(audio)); }

rt::Task<void> recognise(provider::SharedAsr recogniser, rt::Receiver<Samples> audio, std::string language,
                         std::vector<std::string> context, std::optional<provider::PartialSender> partial,
                         std::optional<provider::DefiniteSender> definite, std::shared_ptr<SessionOutcome> outcome) {
  try {
    std::optional<std::string> lang = std::move(language);
    auto call = recogniser->transcribe(chunk_stream(std::move(audio)), std::move(lang), std::move(context),
                                       std::move(partial), std::move(definite));
    (void)co_await std::move(call);
  } catch (const std::exception& e) {
    // Cancellation has to leave the coroutine so that the join sees an abort; recorded as an error
    // it would look like a provider failure.
    if (rt::is_cancellation(std::current_exception())) throw;
    outcome->error = e.what();
  } catch (...) {
    outcome->error = "asr task: unknown failure";
  }
}

std::optional<std::string> session_error(const SessionOutcome& outcome, bool aborted, bool audio_open) {
  // The order matters: an abort hides any recorded error, and a recorded error takes precedence
  // over the generic mid-stream message.
  if (aborted) return std::nullopt;
  if (outcome.error) return outcome.error;
  if (audio_open) return std::string("asr session ended mid-stream");
  return std::nullopt;
}

// Both pointers must outlive the wait. The flag is written solely on an abort, so the caller has
// to start it as false.
rt::Task<void> wait_session(rt::JoinHandle<void>* task, bool* aborted) {
  try {
    co_await task->join();
  } catch (const rt::JoinError&) {
    *aborted = true;
  }
}

}  // namespace pipeline::asr_captions
