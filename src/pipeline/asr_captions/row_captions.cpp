/*
 * Runs an outer loop of recognition sessions around an inner select loop that moves audio in and
 * results out. Chunks go from the input to a spawned recogniser task; partials and definite
 * segments come back over channels made for that session, pass through a tail tracker and reach
 * the captioner. The captioner, its sink and the translation channel are created once and outlive
 * the sessions, so a translation may arrive during a later session than its source text. A session
 * closes by dropping its audio sender, waiting for the task and then draining the definite
 * segments, in that order.
 */
#include "pipeline/asr_captions/row_captions.hpp"

#include <optional>
#include <vector>

#include "diagnostics/log.hpp"
#include "pipeline/asr_captions/caption_sink.hpp"
#include "pipeline/asr_captions/captioner.hpp"
#include "pipeline/asr_captions/text_rules.hpp"
#include "rt/select.hpp"

namespace pipeline::asr_captions {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "captions";

}  // namespace

rt::Task<void> run_asr_captions(platform::webview::AppHandle app, std::uint64_t generation, std::string session_id,
                                std::string source_language, std::string target_language, Input input,
                                std::shared_ptr<std::atomic<bool>> running, provider::SharedAsr recogniser,
                                provider::SharedLlm translator, SessionTiming timing) {
  const auto now = timing.now ? timing.now : [] { return Clock::now(); };
  auto sink = std::make_shared<AppSink>(app, generation);
  auto [translated_tx, translated_rx] = rt::unbounded_channel<Translated>();
  Clocks clocks;
  clocks.now = now;
  auto captioner = std::make_unique<Captioner>(source_language, target_language, session_id, recogniser, translator,
                                               sink, std::move(translated_tx), clocks);

  while (running->load(std::memory_order_acquire) && !input.is_closed()) {
    auto [audio_tx, audio_rx] = rt::unbounded_channel<Samples>();
    auto [partial_tx, partial_rx] = rt::unbounded_channel<std::string>();
    auto [definite_tx, definite_rx] = rt::unbounded_channel<provider::DefiniteSegment>();
    // The optional doubles as the session's state. Emptying it drops the sender, which ends the
    // recogniser's audio stream, stops input from being read and lets the tick branch set the
    // close deadline. Whether it is still set at the end tells an early return from an orderly
    // close.
    std::optional<rt::Sender<Samples>> audio = std::move(audio_tx);
    auto outcome = std::make_shared<SessionOutcome>();
    // The task gets its own copy of the recent utterances, so it holds nothing that belongs to the
    // captioner.
    std::vector<std::string> context(captioner->recent_definites().begin(), captioner->recent_definites().end());
    rt::JoinHandle<void> task =
        rt::spawn(recognise(recogniser, std::move(audio_rx), source_language, std::move(context), std::move(partial_tx),
                            std::move(definite_tx), outcome));

    const auto session_start = now();
    TailTracker tracker;
    auto last_activity = session_start;
    std::uint64_t samples_sent = 0;
    // The sample count restarts with each session, so an earlier session's start must not compete
    // with the new candidates. It stays unset until the first chunk arrives.
    captioner->set_stream_start(std::nullopt);
    std::optional<Clock::time_point> close_deadline;
    bool partials_open = true;
    bool definites_open = true;
    bool aborted = false;
    // Ticks run on real time so that a steady flow of input cannot starve them.
    auto next_tick = Clock::now();
    diagnostics::info(kTarget, "asr caption session opened ({} \u2192 {})", source_language, target_language);

    enum class Branch { Tick, Audio, Partial, Definite, Translated, SessionEnd };
    for (;;) {
      // Both vectors are rebuilt every round and must be filled in step: select answers with an
      // index into waits, and branches turns it back into a case, since closed sources leave no
      // fixed positions.
      std::vector<rt::Task<void>> waits;
      std::vector<Branch> branches;
      const auto wait = next_tick - Clock::now();
      waits.push_back(rt::sleep(wait > Clock::duration::zero() ? wait : Clock::duration::zero()));
      branches.push_back(Branch::Tick);
      if (audio) {
        // Readiness only: a branch that took a chunk could lose the race and lose the chunk.
        waits.push_back(input.ready());
        branches.push_back(Branch::Audio);
      }
      if (partials_open) {
        waits.push_back(partial_rx.ready());
        branches.push_back(Branch::Partial);
      }
      if (definites_open) {
        waits.push_back(definite_rx.ready());
        branches.push_back(Branch::Definite);
      }
      waits.push_back(translated_rx.ready());
      branches.push_back(Branch::Translated);
      waits.push_back(wait_session(&task, &aborted));
      branches.push_back(Branch::SessionEnd);

      const Branch won = branches[co_await rt::select(std::move(waits))];
      if (won == Branch::SessionEnd) break;
      switch (won) {
        case Branch::Tick: {
          next_tick = Clock::now() + timing.tick;
          if (!running->load(std::memory_order_acquire)) audio.reset();
          const auto at = now();
          // Age is cut to whole seconds, so 59.9 s still counts as 59. With the default timing a
          // session rotates at 240 s regardless, or from 60 s on if no live text is showing and no
          // result came for 600 ms.
          const auto age = std::chrono::duration_cast<std::chrono::seconds>(at - session_start);
          const bool idle = captioner->live().text.empty() && at - last_activity >= timing.quiet_rotate_silence;
          if (audio && (age >= timing.rotate_age || (idle && age >= timing.quiet_rotate_age))) {
            diagnostics::info(kTarget, "asr caption session rotating after {}s", age.count());
            audio.reset();
          }
          if (!audio) {
            // The deadline is set once and then kept, whichever branch dropped the sender. With
            // the default 8 s, audio ended at second 240 means an abort from about second 248; the
            // loop still runs until the join reports the end.
            if (!close_deadline) close_deadline = at + timing.close_wait;
            if (at >= *close_deadline) task.abort();
          }
          break;
        }
        case Branch::Audio: {
          auto got = input.try_recv();
          if (auto* chunk = std::get_if<InputChunk>(&got)) {
            samples_sent += chunk->samples.size();
            // Estimates when the stream's first sample was captured: now, less the audio sent so
            // far including this chunk, less the chunk's queueing time. After 32000 samples with a
            // 300 ms delay that is 2.3 s ago. The earliest estimate wins, because a chunk handled
            // late would push the start forward.
            const auto candidate = now() -
                                   std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(static_cast<double>(samples_sent) / 16000.0)) -
                                   std::chrono::milliseconds(chunk->delay_ms);
            const auto& start = captioner->stream_start();
            if (!start || candidate < *start) captioner->set_stream_start(candidate);
            // Closed means the recogniser no longer takes audio. Dropping the sender here makes
            // the end count as orderly unless the task recorded an error.
            if (audio->try_send(std::move(chunk->samples)) == rt::SendResult::Closed) audio.reset();
          } else if (std::get<Input::TryEnd>(got) == Input::TryEnd::Ended) {
            audio.reset();
          }
          break;
        }
        case Branch::Partial: {
          auto text = partial_rx.try_recv();
          if (!text) {
            // A closed, empty channel must leave the select, or its wait would be ready at once in
            // every round and keep the loop spinning.
            partials_open = !partial_rx.is_closed();
            break;
          }
          last_activity = now();
          captioner->on_tail(tracker.update(std::move(*text)));
          break;
        }
        case Branch::Definite: {
          auto segment = definite_rx.try_recv();
          if (!segment) {
            definites_open = !definite_rx.is_closed();
            break;
          }
          last_activity = now();
          // The tracker settles the text first so that the tail passed on afterwards no longer
          // contains it. With the partial "hello there how" and the segment "hello there", the
          // captioner gets the row and then the tail "how".
          tracker.settle(segment->text);
          captioner->on_definite(*segment);
          captioner->on_tail(tracker.tail());
          break;
        }
        case Branch::Translated:
          // Needs no open flag, unlike the session's channels, because the captioner keeps a
          // sender alive.
          if (auto result = translated_rx.try_recv()) captioner->on_translated(std::move(*result));
          break;
        case Branch::SessionEnd:
          break;
      }
    }

    if (aborted) diagnostics::warn(kTarget, "asr caption session close timed out");
    const auto error = session_error(*outcome, aborted, audio.has_value());
    // The session's end can win the select while segments are still queued, so they are taken
    // here, before the flush and before the channel goes out of scope. Leftover partials are
    // ignored.
    while (auto segment = definite_rx.try_recv()) {
      tracker.settle(segment->text);
      captioner->on_definite(*segment);
    }
    captioner->flush();

    if (error) {
      diagnostics::warn(kTarget, "asr caption session error ({}) \u2014 reconnecting in {}s", *error, 1);
      sink->warn(std::string(kIncomingUnstableWarning));
      co_await rt::sleep(timing.reconnect_pause);
      // Comes after the pause so that audio queued during it is covered too. A rotation has no
      // error, skips this block and goes straight on to the next session.
      input.prepare_connection();
    }
  }

  // One deadline for the lot: the captioner still holds a sender, so this always waits it out.
  const auto finish_at = Clock::now() + timing.finish_wait;
  for (;;) {
    // The remaining time is worked out afresh each round, so results do not extend the wait: with
    // 5 s in total, one arriving at 3 s leaves 2 s. Index 0 is the sleep.
    const auto left = finish_at - Clock::now();
    if (left <= Clock::duration::zero()) break;
    std::vector<rt::Task<void>> waits;
    waits.push_back(rt::sleep(left));
    waits.push_back(translated_rx.ready());
    if (co_await rt::select(std::move(waits)) == 0) break;
    if (auto result = translated_rx.try_recv()) captioner->on_translated(std::move(*result));
  }
  diagnostics::info(kTarget, "asr caption session {} finished", session_id);
  captioner.reset();
  { auto closing = std::move(input); }
}

}  // namespace pipeline::asr_captions
