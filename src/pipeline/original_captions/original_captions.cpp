/*
 * Turns live audio into caption events by running recognition sessions one after another. `run`
 * decides when a session may start, counts failures and pauses between attempts; `session` moves
 * chunks from the input through a bounded channel to a spawned `recognise` task, and waits on that
 * task's reports, the input and a timer together. Recognised text reaches the sink through `Rows`,
 * which holds the current row and the tracker of settled words. The shared flags `running` and
 * `active` are polled, so a stop is noticed when a loop next turns.
 */
#include "pipeline/original_captions/original_captions.hpp"

#include <optional>
#include <variant>
#include <vector>

#include "diagnostics/log.hpp"
#include "rt/channel.hpp"
#include "rt/select.hpp"
#include "text/utf8.hpp"
#include "text/uuid.hpp"

namespace pipeline::original_captions {

namespace {

using Clock = std::chrono::steady_clock;
using Samples = std::vector<float>;
constexpr std::string_view kTarget = "original_captions";

std::string_view trim(std::string_view s) { return text::utf8::trim_if(s, text::utf8::is_white_space); }

std::uint64_t system_wall_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A system clock set before 1970 gives a negative count, which would wrap to a huge unsigned
  // value; it becomes 0 instead.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

struct Recognition {
  std::optional<std::string> text;
  bool failed = false;
};

// Leaves its outcome in `result` instead of throwing, so the session can read it after the join.
// The result is shared because the session may end while this task still holds it.
rt::Task<void> recognise(provider::SharedAsr recogniser, rt::Receiver<Samples> audio, std::string language,
                         provider::PartialSender partial, provider::DefiniteSender definite,
                         std::shared_ptr<Recognition> result) {
  try {
    std::optional<std::string> lang = std::move(language);
    auto call = recogniser->transcribe(provider::AudioStream(std::move(audio)), std::move(lang), {}, std::move(partial),
                                       std::move(definite));
    auto transcript = co_await std::move(call);
    result->text = std::move(transcript.text);
  } catch (const std::exception&) {
    // An abort must pass through as a cancellation; recording it as a failure would blame the
    // recogniser for a session that was stopped.
    if (rt::is_cancellation(std::current_exception())) throw;
    result->failed = true;
  } catch (...) {
    result->failed = true;
  }
}

// Swallows the join error because the outcome is read from `Recognition`. It takes a pointer since
// the session builds a fresh wait on the same handle in every turn of its loop.
rt::Task<void> wait_end(rt::JoinHandle<void>* task) {
  try {
    co_await task->join();
  } catch (const rt::JoinError&) {
  }
}

// Waits for room for a copy of the pending chunk; records the send however the race ends, since
// a send that completed must never be repeated.
rt::Task<void> send_pending(rt::Sender<Samples>* tx, Samples chunk, std::optional<bool>* sent) {
  *sent = co_await tx->send(std::move(chunk));
}

struct SessionEnd {
  bool failed = false;
  // Set once a partial or definite item arrives; `run` then starts its failure streak anew at 1
  // instead of extending it.
  bool got_result = false;
};

rt::Task<SessionEnd> session(const std::string& language, const provider::SharedAsr& recogniser,
                             live_audio::Receiver& input, const asr_captions::SharedSink& sink,
                             const std::shared_ptr<std::atomic<bool>>& running,
                             const std::shared_ptr<std::atomic<bool>>& active, const Timing& timing,
                             const std::function<Clock::time_point()>& now) {
  auto [audio_tx, audio_rx] = rt::channel<Samples>(kAudioSlots);
  auto [partial_tx, partial_rx] = rt::unbounded_channel<std::string>();
  auto [definite_tx, definite_rx] = rt::unbounded_channel<provider::DefiniteSegment>();
  Rows rows(language, sink, running);
  auto result = std::make_shared<Recognition>();
  // Held as an optional so that resetting it drops the sender, which is how the recogniser's audio
  // stream comes to an end.
  std::optional<rt::Sender<Samples>> audio = std::move(audio_tx);
  std::optional<Samples> pending;
  rt::JoinHandle<void> task = rt::spawn(
      recognise(recogniser, std::move(audio_rx), language, std::move(partial_tx), std::move(definite_tx), result));
  // Whatever way the session ends, its recognition goes with it.
  struct Stop {
    rt::JoinHandle<void>* task;
    ~Stop() { task->abort(); }
  } stop{&task};

  // One deadline serves two purposes: until `tail_mode` is set it marks when to rotate the
  // session, afterwards how long the recogniser may still take.
  auto deadline = now() + timing.rotate_after;
  bool tail_mode = false;
  SessionEnd end;
  bool partials_open = true;
  bool definites_open = true;
  auto next_tick = Clock::now() + timing.tick;
  auto close_audio = [&] {
    audio.reset();
    pending.reset();
    tail_mode = true;
    deadline = now() + timing.tail_wait;
  };

  enum class Branch { Partial, Definite, Finished, Send, Audio, Tick };
  for (;;) {
    if (!running->load(std::memory_order_acquire)) co_return end;
    // Turning inactive starts the tail wait without closing the audio, so chunks still in the
    // input go on to the recogniser. Testing `tail_mode` keeps later turns from pushing the
    // deadline back.
    if (!active->load(std::memory_order_acquire) && !tail_mode) {
      tail_mode = true;
      deadline = now() + timing.tail_wait;
    }
    std::vector<rt::Task<void>> waits;
    std::vector<Branch> branches;
    std::optional<bool> sent;
    if (partials_open) {
      waits.push_back(partial_rx.ready());
      branches.push_back(Branch::Partial);
    }
    if (definites_open) {
      waits.push_back(definite_rx.ready());
      branches.push_back(Branch::Definite);
    }
    waits.push_back(wait_end(&task));
    branches.push_back(Branch::Finished);
    // With a chunk pending, the loop waits for channel room and leaves the input unread. At most
    // one chunk is therefore held here beyond the channel's 32 slots, and order is kept.
    if (audio && pending) {
      waits.push_back(send_pending(&*audio, *pending, &sent));
      branches.push_back(Branch::Send);
    }
    if (audio && !pending) {
      waits.push_back(input.ready());
      branches.push_back(Branch::Audio);
    }
    // The sleep is measured to a fixed `next_tick`, so frequent partials shorten it instead of
    // restarting it and cannot hold off the deadline checks. It uses the real clock even when
    // `timing.now` is replaced.
    const auto wait = next_tick - Clock::now();
    waits.push_back(rt::sleep(wait > Clock::duration::zero() ? wait : Clock::duration::zero()));
    branches.push_back(Branch::Tick);

    // Optional waits shift the indexes, so `branches` is filled in step with `waits`. With
    // partials closed and no chunk pending, index 0 is Definite, 1 Finished, 2 Audio and 3 Tick.
    const Branch won = branches[co_await rt::select(std::move(waits))];
    if (sent) {
      if (!*sent) {
        end.failed = true;
        co_return end;
      }
      pending.reset();
    }
    switch (won) {
      case Branch::Partial: {
        auto text = partial_rx.try_recv();
        // An empty receive on an open channel just means another turn; on a closed one the branch
        // is retired.
        if (!text) {
          partials_open = !partial_rx.is_closed();
          break;
        }
        end.got_result = true;
        if (active->load(std::memory_order_acquire)) rows.show(rows.tail_of(std::move(*text)));
        break;
      }
      case Branch::Definite: {
        auto segment = definite_rx.try_recv();
        if (!segment) {
          definites_open = !definite_rx.is_closed();
          break;
        }
        end.got_result = true;
        rows.commit(*segment, active->load(std::memory_order_acquire));
        break;
      }
      // Definite segments may still be queued when the task ends. They are committed first, so
      // that the final transcript is reduced to the words after them; reshowing the tail in
      // between would be wasted.
      case Branch::Finished: {
        while (auto segment = definite_rx.try_recv()) rows.commit(*segment, false);
        if (result->failed) end.failed = true;
        if (result->text && !trim(*result->text).empty()) rows.show(rows.tail_of(*result->text));
        co_return end;
      }
      case Branch::Send:
        break;
      case Branch::Audio: {
        auto got = input.try_recv();
        if (auto* chunk = std::get_if<live_audio::ReceivedChunk>(&got)) {
          // Missing audio inside a session counts as a failure, so `run` starts over instead of
          // recognising across the gap.
          if (chunk->dropped != 0) {
            end.failed = true;
            co_return end;
          }
          switch (audio->try_send(std::move(chunk->samples))) {
            case rt::SendResult::Ok:
              break;
            case rt::SendResult::Closed:
              end.failed = true;
              co_return end;
            case rt::SendResult::Full:
              // Moving the samples again relies on `try_send` leaving them in place when the
              // channel is full.
              pending = std::move(chunk->samples);
              break;
          }
        } else if (std::get<live_audio::Receiver::TryEnd>(got) == live_audio::Receiver::TryEnd::Ended) {
          close_audio();
        }
        break;
      }
      case Branch::Tick: {
        next_tick = Clock::now() + timing.tick;
        // While a chunk is pending the input is not read, so a loss there has to be found through
        // the snapshot.
        if (pending && audio && input.snapshot().dropped_ms != 0) {
          end.failed = true;
          co_return end;
        }
        // The first expiry closes the audio and lets the recogniser finish, by default after 240
        // s; an expiry in tail mode, 8 s by default, fails the session.
        if (now() < deadline) break;
        if (tail_mode) {
          end.failed = true;
          co_return end;
        }
        close_audio();
        break;
      }
    }
  }
}

}  // namespace

Rows::Rows(std::string language, asr_captions::SharedSink sink, std::shared_ptr<std::atomic<bool>> running,
           std::function<std::uint64_t()> wall_ms)
    : language_(std::move(language)),
      session_id_(text::new_uuid()),
      row_id_(text::new_uuid()),
      sink_(std::move(sink)),
      running_(std::move(running)),
      wall_ms_(wall_ms ? std::move(wall_ms) : system_wall_ms) {
  start_ms_ = wall_ms_();
}

void Rows::show(std::string_view text) {
  const auto t = trim(text);
  if (t.empty() || t == shown_) return;
  if (!running_->load(std::memory_order_acquire)) return;
  // A row keeps the time of its first appearance: shown at 5000 and extended at 5400, it is still
  // sent with 5000.
  if (shown_.empty()) start_ms_ = wall_ms_();
  shown_ = std::string(t);
  orchestrator::CaptionEvent event;
  event.id = row_id_;
  event.direction = orchestrator::Direction::Outgoing;
  event.source_text = shown_;
  event.source_language = language_;
  event.target_language = language_;
  event.at = start_ms_;
  event.phase = orchestrator::Phase::Transcript;
  event.segment_id = session_id_;
  sink_->caption(std::move(event));
}

// The order matters: the final wording goes out under the old identifier, the tracker settles it,
// and then a new identifier is drawn. Clearing `shown_` lets the next row repeat the same words
// and take its own start time. A blank segment changes nothing.
void Rows::commit(const provider::DefiniteSegment& segment, bool reshow) {
  if (trim(segment.text).empty()) return;
  show(segment.text);
  tracker_.settle(segment.text);
  row_id_ = text::new_uuid();
  shown_.clear();
  if (reshow) show(tracker_.tail());
}

rt::Task<void> run(std::string language, provider::SharedAsr recogniser, live_audio::Receiver input,
                   asr_captions::SharedSink sink, std::shared_ptr<std::atomic<bool>> running,
                   std::shared_ptr<std::atomic<bool>> active, Timing timing) {
  const std::function<Clock::time_point()> now = timing.now ? timing.now : [] { return Clock::now(); };
  std::uint32_t failures = 0;
  auto next_attempt = now();
  for (;;) {
    if (!running->load(std::memory_order_acquire)) break;
    if (now() < next_attempt) {
      if (!active->load(std::memory_order_acquire)) break;
      co_await rt::sleep(timing.tick);
      continue;
    }
    // A closed input that still has queued audio gets another session.
    if (input.is_closed() && input.snapshot().queued_ms == 0) break;
    input.prepare_connection();
    // At 16 kHz, 16 samples last one millisecond: 8000 give 500 ms, and fewer than 16 are not
    // logged.
    if (const auto skipped = input.take_dropped() / 16; skipped >= 1)
      diagnostics::info(kTarget, "skipped {} ms of stale input before reconnect", skipped);

    const auto end = co_await session(language, recogniser, input, sink, running, active, timing, now);
    // Checked before the failure count, so a session cut short by a stop neither logs nor warns.
    if (!running->load(std::memory_order_acquire) || !active->load(std::memory_order_acquire)) break;
    if (end.failed) {
      failures = end.got_result ? 1 : failures + 1;
      diagnostics::warn(kTarget, "recognition connection interrupted ({} in a row); original playback unaffected",
                        failures);
      // Equality rather than `>=` keeps the fourth and later failures quiet; a streak that
      // restarts can warn again.
      if (failures == 3) sink->warn(std::string(kUnavailableWarning));
      // Audio queued up to the failure is given up, so the next attempt begins with newer speech.
      input.discard_all();
      next_attempt = now() + timing.retry_pause;
    } else {
      failures = 0;
    }
  }
}

}  // namespace pipeline::original_captions
