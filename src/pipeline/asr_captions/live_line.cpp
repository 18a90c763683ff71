/*
 * Keeps a single rolling line of untranslated captions on show by running one recognition session
 * after another over the same input. Within a session, one loop races partial texts, a regular
 * tick, incoming audio and the session's end. Partials redraw the line; the tick decides when to
 * clear it, when to replace the session and when to abort one that will not close. Dropping the
 * audio sender is the common way to wind a session down, and the text shown so far is carried into
 * the next one.
 */
#include "pipeline/asr_captions/live_line.hpp"

#include <exception>
#include <optional>
#include <variant>
#include <vector>

#include "diagnostics/log.hpp"
#include "pipeline/asr_captions/text_rules.hpp"
#include "rt/channel.hpp"
#include "rt/select.hpp"
#include "text/utf8.hpp"

namespace pipeline::asr_captions {

namespace {

std::string_view trim(std::string_view s) { return text::utf8::trim_if(s, text::utf8::is_white_space); }

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "captions";

}  // namespace

std::string rolling(std::string_view committed, std::string_view tail) {
  const auto a = trim(committed);
  const auto b = trim(tail);
  if (a.empty() && b.empty()) return {};
  std::vector<std::string> parts;
  if (!a.empty()) parts.emplace_back(a);
  if (!b.empty()) parts.emplace_back(b);
  std::string joined = join_sentences(parts);

  std::vector<std::size_t> starts;
  // Records the byte offset of each code point, because the limit counts characters and a cut at
  // an arbitrary byte could split one.
  for (std::size_t i = 0; i < joined.size(); i += text::utf8::decode_at(joined, i).length) starts.push_back(i);
  if (starts.size() <= kLiveLineChars) return joined;

  const std::string_view window = std::string_view(joined).substr(starts[starts.size() - kLiveLineChars]);
  // Looks for the first white space: a window starting "lo there all" becomes "there all". The
  // first word goes even when the window begins exactly on it.
  for (std::size_t i = 0; i < window.size();) {
    const auto d = text::utf8::decode_at(window, i);
    if (text::utf8::is_white_space(d.code_point)) {
      // The word cut in half by the window goes, with the space after it.
      std::size_t from = i;
      while (from < window.size()) {
        const auto w = text::utf8::decode_at(window, from);
        if (!text::utf8::is_white_space(w.code_point)) break;
        from += w.length;
      }
      return std::string(window.substr(from));
    }
    // Text that reaches a CJK character before any white space has no half word to drop, so the
    // window stays whole.
    if (is_cjk(d.code_point)) break;
    i += d.length;
  }
  return std::string(window);
}

void emit_live(const platform::webview::AppHandle& app, std::uint64_t generation, const std::string& text) {
  try {
    platform::webview::Json payload = platform::webview::Json::object();
    payload["generation"] = generation;
    payload["direction"] = "incoming";
    payload["text"] = text;
    (void)app.emit_json("caption-live", payload);
  } catch (const std::exception&) {
  }
}

rt::Task<void> run_live_line(platform::webview::AppHandle app, std::uint64_t generation, std::string language,
                             Input input, std::shared_ptr<std::atomic<bool>> running, provider::SharedAsr recogniser,
                             LiveLineTiming timing) {
  // This replaceable clock measures silence, age and the closing deadline; only the tick schedule
  // uses real time.
  const auto now = timing.now ? timing.now : [] { return Clock::now(); };
  std::string committed;
  std::string last_emitted;

  while (running->load(std::memory_order_acquire) && !input.is_closed()) {
    auto [audio_tx, audio_rx] = rt::unbounded_channel<Samples>();
    auto [partial_tx, partial_rx] = rt::unbounded_channel<std::string>();
    // Empty means the session is winding down: the recogniser gets no more audio, and the loop
    // waits for the session to end.
    std::optional<rt::Sender<std::vector<float>>> audio = std::move(audio_tx);
    auto outcome = std::make_shared<SessionOutcome>();
    const auto session_start = now();
    rt::JoinHandle<void> task = rt::spawn(
        recognise(recogniser, std::move(audio_rx), language, {}, std::move(partial_tx), std::nullopt, outcome));

    auto last_partial = session_start;
    std::string tail;
    std::optional<Clock::time_point> close_deadline;
    bool cleared = false;
    bool partials_open = true;
    bool aborted = false;
    // Ticks run on real time so that a steady flow of partials cannot starve them.
    auto next_tick = Clock::now();

    // The waits of one round; which of them are raced changes with the session's state.
    enum class Branch { Partial, Tick, Audio, SessionEnd };
    for (;;) {
      std::vector<rt::Task<void>> waits;
      std::vector<Branch> branches;
      if (partials_open) {
        waits.push_back(partial_rx.ready());
        branches.push_back(Branch::Partial);
      }
      const auto wait = next_tick - Clock::now();
      waits.push_back(rt::sleep(wait > Clock::duration::zero() ? wait : Clock::duration::zero()));
      branches.push_back(Branch::Tick);
      if (audio) {
        // Only a readiness wait races here: a branch that takes a chunk could finish after
        // another has won, and its chunk would be lost to the recogniser.
        waits.push_back(input.ready());
        branches.push_back(Branch::Audio);
      }
      waits.push_back(wait_session(&task, &aborted));
      branches.push_back(Branch::SessionEnd);

      // select answers with an index into waits, so both vectors must be filled in the same order.
      const Branch won = branches[co_await rt::select(std::move(waits))];
      if (won == Branch::SessionEnd) break;
      if (won == Branch::Partial) {
        auto text = partial_rx.try_recv();
        if (!text) {
          // A closed channel leaves the race; otherwise it could keep winning rounds with nothing
          // to deliver.
          partials_open = !partial_rx.is_closed();
          continue;
        }
        // Once the line is cleared, late partials of this session must not bring the old words
        // back.
        if (cleared) continue;
        last_partial = now();
        tail = std::move(*text);
        std::string line = rolling(committed, tail);
        if (line != last_emitted) {
          last_emitted = line;
          emit_live(app, generation, line);
        }
      } else if (won == Branch::Tick) {
        next_tick = Clock::now() + timing.tick;
        if (!running->load(std::memory_order_acquire)) audio.reset();
        const auto at = now();
        // Silence here means time without a new partial, whatever the audio level; it starts at
        // the session's start.
        const auto silence = at - last_partial;
        // The cast drops fractions: with a limit of 10 s, a silence of 10.9 s counts as 10 and the
        // line stays until 11 s.
        if (std::chrono::duration_cast<std::chrono::seconds>(silence) > timing.clear_after_silence &&
            !last_emitted.empty()) {
          committed.clear();
          tail.clear();
          last_emitted.clear();
          emit_live(app, generation, last_emitted);
          cleared = true;
          audio.reset();
        }
        // A session is replaced at the full age in any case, or at the lower age if it is quiet,
        // so that the change falls between words where possible.
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(at - session_start);
        if (audio &&
            (age >= timing.rotate_age || (age >= timing.quiet_rotate_age && silence >= timing.quiet_rotate_silence))) {
          audio.reset();
        }
        if (!audio) {
          // Set once, on the first tick that finds the audio gone: with a wait of 3 s, a tick at
          // 100 s leads to an abort on the first tick from 103 s on. The loop still leaves through
          // SessionEnd.
          if (!close_deadline) close_deadline = at + timing.close_wait;
          if (at >= *close_deadline) task.abort();
        }
      } else if (won == Branch::Audio) {
        auto got = input.try_recv();
        if (auto* chunk = std::get_if<InputChunk>(&got)) {
          // Closed means that the session no longer takes audio; its end is then awaited like any
          // other.
          if (audio->try_send(std::move(chunk->samples)) == rt::SendResult::Closed) audio.reset();
        } else if (std::get<Input::TryEnd>(got) == Input::TryEnd::Ended) {
          audio.reset();
        }
      }
    }

    // Folds the last partial into the carried text, so that the next session's first words follow
    // it. After a clear both are empty and the line starts afresh.
    committed = rolling(committed, tail);
    const auto error = session_error(*outcome, aborted, audio.has_value());
    // Only a failed session pauses; a planned replacement goes straight on, to lose as little time
    // as possible.
    if (error) {
      diagnostics::warn(kTarget, "live caption line error ({}) — reconnecting in {}s", *error, 1);
      co_await rt::sleep(timing.reconnect_pause);
      input.prepare_connection();
    }
  }

  // Empties the line in the windows, which would otherwise keep showing the last text.
  emit_live(app, generation, std::string());
  diagnostics::info(kTarget, "live caption line finished");
  { auto closing = std::move(input); }
}

}  // namespace pipeline::asr_captions
