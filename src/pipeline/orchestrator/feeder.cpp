/*
 * Runs one direction of the bridge as a loop of short turns: read the capture ring, check for a
 * dead microphone, resample, and hand the chunk to whichever consumer is open. Incoming sessions
 * are opened once in the constructor and fed until their receiver goes away. Outgoing audio is
 * routed by the microphone mode, and a push-to-talk segment or an original-caption session opens
 * and closes as that mode and its generation change. A consumer usually ends by having its sender
 * dropped, so resetting an optional sender is how input is finished. Within a turn the old mode is
 * wound up before new samples are read, which keeps them out of the segment being closed.
 */
#include "pipeline/orchestrator/feeder.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "diagnostics/log.hpp"
#include "pipeline/orchestrator/audio_cache.hpp"
#include "pipeline/providers/doubao_asr.hpp"
#include "pipeline/providers/doubao_llm.hpp"
#include "pipeline/s2s/doubao_options.hpp"
#include "text/utf8.hpp"
#include "pipeline/orchestrator/injected_speech.hpp"
#include "pipeline/orchestrator/session_spawn.hpp"
#include "pipeline/orchestrator/source_audio.hpp"
#include "state/audio_fault.hpp"
#include "text/uuid.hpp"

namespace pipeline::orchestrator {

namespace {

constexpr std::uint32_t kChunkRate = 16000;
constexpr std::uint32_t kCaptureBlock = 1024;
// A smaller block than capture uses, because samples short of a full block are held back: at 48
// kHz, 128 samples are about 2.7 ms, against about 21 ms for 1024.
constexpr std::uint32_t kOriginalBlock = 128;

bool is_realtime(settings::EngineMode engine) {
  using settings::EngineMode;
  return engine == EngineMode::RealtimeOpenai || engine == EngineMode::RealtimeGemini ||
         engine == EngineMode::RealtimeDoubao;
}

// Decides for the incoming side both whether a realtime session runs and whether captions do, so
// the constructor and start_incoming must go by this result and not by the raw setting.
settings::IncomingMode effective_incoming_mode(const settings::Settings& s) {
  using settings::EngineMode;
  if (s.incoming_mode == settings::IncomingMode::Full &&
      (s.engine == EngineMode::StagedDoubao || s.engine == EngineMode::StagedOpenai)) {
    return settings::IncomingMode::CaptionsOnly;
  }
  return s.incoming_mode;
}

// Empty for realtime engines; only the staged branch of start_segment passes this voice on.
std::string staged_voice(settings::EngineMode engine) {
  if (engine == settings::EngineMode::StagedDoubao) return "zh_female_vv_uranus_bigtts";
  if (engine == settings::EngineMode::StagedOpenai) return "alloy";
  return {};
}

std::optional<resample::StreamResampler> build_resampler(std::uint32_t from, std::uint32_t to, std::uint32_t block) {
  try {
    return resample::StreamResampler::with_block(from, to, block);
  } catch (const std::exception&) {
    // An absent resampler means no output on that path; the loop itself keeps running.
    return std::nullopt;
  }
}

}  // namespace

// Fills free room first, then overwrites from the oldest sample on. With capacity 4 holding 1 2 3,
// appending 4 5 6 stores 4 in the free place, then puts 5 and 6 over 1 and 2. The storage reads 5
// 6 3 4 and head_ is 2, the place of the oldest sample, 3.
void SourceRecording::append(std::span<const float> samples) {
  if (capacity_ == 0) return;
  // Input at least as long as the capacity replaces everything, so only its tail is kept. It is
  // already in time order, hence head_ goes back to 0.
  if (samples.size() >= capacity_) {
    samples = samples.last(capacity_);
    samples_.assign(samples.begin(), samples.end());
    head_ = 0;
    return;
  }
  const std::size_t room = capacity_ - samples_.size();
  const std::size_t grow = std::min(room, samples.size());
  samples_.insert(samples_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(grow));
  for (std::size_t i = grow; i < samples.size(); ++i) {
    samples_[head_] = samples[i];
    head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
  }
}

std::vector<float> SourceRecording::take() {
  // Rotating by head_ restores time order: 5 6 3 4 with head_ 2 becomes 3 4 5 6. Before the first
  // wrap head_ is 0 and nothing moves.
  std::rotate(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(head_), samples_.end());
  head_ = 0;
  return std::exchange(samples_, {});
}

void SourceRecording::clear() noexcept {
  samples_.clear();
  head_ = 0;
}

// Needs a count above zero, which the level window checks before calling. A sum of 10 over 1000
// samples gives an RMS of 0.1, so -20 dBFS. The floor of 0.00001 keeps digital silence away from
// log10(0) and yields -100.
float level_dbfs(float sum_squares, std::uint64_t count) noexcept {
  const float rms = std::sqrt(sum_squares / static_cast<float>(count));
  return 20.0f * std::log10(std::max(rms, 0.00001f));
}

Feeder::Feeder(FeederInputs inputs) : in_(std::move(inputs)) {
  const auto& s = in_.settings;
  const bool outgoing = in_.direction == Direction::Outgoing;
  // Outgoing speech follows the engine alone. The meeting side must also be in full mode, since a
  // captions-only meeting uses the caption runners even with a realtime engine.
  use_realtime_ = is_realtime(s.engine) && (outgoing || effective_incoming_mode(s) == settings::IncomingMode::Full);
  // Each direction translates towards its listener: with my language zh and theirs en, outgoing
  // goes zh to en and incoming en to zh.
  source_language_ = outgoing ? s.my_language : s.their_language;
  target_language_ = outgoing ? s.their_language : s.my_language;
  staged_voice_ = staged_voice(s.engine);
  // Both histories are shared with the spawned segment processors, so context carries from one
  // segment to the next and can outlast this object. Typed text receives the translation history
  // too.
  source_history_ = std::make_shared<rt::Mutex<std::deque<std::string>>>();
  translation_history_ = std::make_shared<rt::Mutex<std::deque<provider::HistoryPair>>>();

  read_buffer_.reserve(kReadLimit);
  // Both generation markers start from the same load, so the first turn rebuilds the resamplers
  // only if the mode has changed since.
  seen_mode_generation_ = in_.mode_generation->load(std::memory_order_acquire);
  original_generation_ = seen_mode_generation_;
  capture_resampler_ = build_resampler(in_.capture_rate, kChunkRate, kCaptureBlock);
  original_resampler_ = build_resampler(in_.capture_rate, in_.output_rate, kOriginalBlock);
  level_window_started_ = in_.timing.read_now();
  if (in_.capture) in_.capture.clear();
  if (outgoing) {
    // The user's own words are captioned through the managed service's route, with no credential
    // of the user's.
    providers::doubao_asr::DoubaoAsrClient client;
    client.resource_id = "volc.seedasr.sauc.duration";
    client.end_window_size = 800;
    client.managed = true;
    original_asr_ = std::make_shared<providers::doubao_asr::DoubaoAsr>(
        std::make_shared<const providers::doubao_asr::DoubaoAsrClient>(std::move(client)));
  } else {
    start_incoming();
  }
}

// Opens a queue, gives its receiver to a spawned runner and keeps the sender, the active flag and
// an abort handle. The generation is stored with them so that upkeep can tell when the session
// belongs to an earlier mode change.
void Feeder::start_original_captions(std::uint64_t generation) {
  if (!in_.services.run_original_captions) {
    // Upkeep comes back here on every turn while the mode stays Original and no session exists;
    // the exchange limits the warning to one per feeder.
    if (!std::exchange(original_missing_logged_, true)) {
      diagnostics::warn("pipeline", "original captions are not available in this build");
    }
    return;
  }
  auto [tx, rx] = live_audio::channel();
  auto active = std::make_shared<std::atomic<bool>>(true);
  auto task = rt::spawn(in_.services.run_original_captions(in_.app, in_.bridge_generation, source_language_,
                                                           original_asr_, std::move(rx), in_.running, active));
  original_session_ = CaptionSession{std::move(tx), std::move(active), task.abort_handle(), generation};
}

// Retires the session instead of aborting it: the flag goes false, the sender is destroyed on
// return, and the task is left to finish its last words. With sessions A and then B stopped,
// stopping B aborts A and keeps B's handle.
void Feeder::stop_original_captions() {
  auto session = std::exchange(original_session_, std::nullopt);
  if (!session) return;
  session->active->store(false, std::memory_order_release);
  // Only the most recently stopped session may still finish its work.
  if (retired_original_) retired_original_->abort();
  retired_original_ = std::move(session->task);
}

void Feeder::original_captions_upkeep(MicMode mode, std::uint64_t generation) {
  // A new generation ends the session even if the mode is Original again, as after a quick switch
  // away and back. The second condition then opens a fresh one in the same turn.
  if (original_session_ && (mode != MicMode::Original || generation != original_session_->generation)) {
    stop_original_captions();
  }
  if (!original_session_ && mode == MicMode::Original && in_.running->load(std::memory_order_acquire)) {
    start_original_captions(generation);
  }
}

namespace {

using providers::doubao_asr::DoubaoAsrClient;

// A blank app id selects the managed client marked as companion; otherwise the user's own app id
// and token are used. The caller catches what this throws, so a failure costs only the live line.
provider::SharedAsr live_line_asr(const settings::Settings& s) {
  DoubaoAsrClient client;
  if (text::utf8::trim_if(s.openspeech_app_id, text::utf8::is_white_space).empty()) {
    client.resource_id = "volc.seedasr.sauc.duration";
    client.end_window_size = 800;
    client.managed = true;
    client.companion = true;
  } else {
    client = DoubaoAsrClient::create(s.openspeech_app_id, s.openspeech_access_token, std::nullopt, 800);
  }
  return std::make_shared<providers::doubao_asr::DoubaoAsr>(std::make_shared<const DoubaoAsrClient>(std::move(client)));
}

// Logged where a runner this build lacks would have started; its queue closes with the receiver.
void runner_missing(std::string_view what) {
  diagnostics::error("captions", "{} is not available in this build", what);
}

}  // namespace

// Opens the single long-lived consumer of the meeting side: a realtime session, or a caption
// session with an extra live line for the hybrid engine. It runs once, from the constructor, and
// nothing reopens a session that ends later.
void Feeder::start_incoming() {
  const auto& s = in_.settings;
  const auto name = debug_name(in_.direction);
  if (use_realtime_) {
    const auto id = text::new_uuid();
    auto clip = in_.playback ? in_.playback->reserve_slot(false) : std::nullopt;
    // No playback slot means no session: realtime_input_ stays empty and deliver_incoming discards
    // the chunks.
    if (!clip) return;
    auto [tx, rx] = live_audio::channel();
    realtime_input_ = std::move(tx);
    diagnostics::info("pipeline", "{} continuous realtime session started (id={})", name, id);
    spawn_s2s_session(in_.services, in_.bridge_generation, s.engine, s, in_.direction, source_language_,
                      target_language_, id, std::nullopt, std::move(rx), std::move(*clip), in_.output_rate, in_.app,
                      in_.running);
    return;
  }
  if (effective_incoming_mode(s) != settings::IncomingMode::CaptionsOnly) return;
  const auto id = text::new_uuid();
  auto [tx, rx] = live_audio::channel();
  // The sender is stored before a runner is known to exist. On the early returns below rx is
  // destroyed, and the first failed send then clears the sender.
  caption_input_ = std::move(tx);
  const bool hybrid = s.caption_engine == settings::CaptionEngine::DoubaoHybrid;
  std::optional<live_audio::Receiver> live_rx;
  if (hybrid) {
    auto [ltx, lrx] = live_audio::channel();
    live_line_input_ = std::move(ltx);
    live_rx = std::move(lrx);
  }
  diagnostics::info("pipeline", "{} continuous caption session started ({}, id={})", name,
                    settings::debug_name(s.caption_engine), id);
  const auto& run = in_.services;
  // The live line is independent of the main caption session. If its client or runner is
  // unavailable, that is logged and the switch below still starts the captions.
  if (hybrid) {
    provider::SharedAsr asr;
    try {
      asr = live_line_asr(s);
    } catch (const std::exception& e) {
      diagnostics::error("captions", "live caption line unavailable: {}", e.what());
    }
    if (asr && run.run_live_line) {
      rt::spawn(
          run.run_live_line(in_.app, source_language_, asr, std::move(*live_rx), in_.running, in_.bridge_generation));
    } else if (asr) {
      runner_missing("the live caption line");
    }
    // Without a runner the receiver goes here, and the first chunk closes the line's queue.
  }
  switch (s.caption_engine) {
    case settings::CaptionEngine::DoubaoS2t:
    // Hybrid shares the Doubao session for its main captions; only the second queue above sets it
    // apart.
    case settings::CaptionEngine::DoubaoHybrid:
      if (!run.run_doubao_captions) return runner_missing("the Doubao caption session");
      rt::spawn(run.run_doubao_captions(s2s::DoubaoOptions::from_settings(s), s.openspeech_app_id,
                                        s.openspeech_access_token, std::move(rx), in_.running, in_.bridge_generation,
                                        source_language_, target_language_, id, in_.app));
      return;
    case settings::CaptionEngine::Soniox:
      if (!run.run_soniox_captions) return runner_missing("the Soniox caption session");
      rt::spawn(run.run_soniox_captions(in_.app, s.soniox_api_key, source_language_, target_language_, id,
                                        std::move(rx), in_.running, in_.bridge_generation));
      return;
    case settings::CaptionEngine::DoubaoAsr: {
      provider::SharedAsr asr;
      provider::SharedLlm llm;
      // Recognition and chat are built together because this runner needs both; an error from
      // either leaves the meeting side without captions.
      try {
        asr = std::make_shared<providers::doubao_asr::DoubaoAsr>(std::make_shared<const DoubaoAsrClient>(
            DoubaoAsrClient::create(s.openspeech_app_id, s.openspeech_access_token, std::nullopt, 800)));
        llm = std::make_shared<providers::doubao_llm::DoubaoLlm>(
            std::make_shared<const providers::doubao_llm::DoubaoLlmClient>(s.ark_api_key, s.doubao_llm_model));
      } catch (const std::exception& e) {
        // The meeting side stays uncaptioned: its queue closes with the first chunk.
        diagnostics::error("captions", "asr caption engine unavailable: {}", e.what());
        return;
      }
      if (!run.run_asr_captions) return runner_missing("the recognition caption session");
      rt::spawn(run.run_asr_captions(std::move(asr), std::move(llm), std::move(rx), in_.app, source_language_,
                                     target_language_, id, in_.running, in_.bridge_generation));
      return;
    }
  }
}

// A true result from send is taken to mean that the receiver is gone, and the sender is dropped so
// later chunks skip it. The live line must be served first and gets a copy, because the chunk is
// moved into the primary queue afterwards.
void Feeder::deliver_incoming(std::vector<float> chunk) {
  if (live_line_input_ && live_line_input_->send(chunk)) live_line_input_.reset();
  // At most one of the two is set, since start_incoming returns after opening a realtime session.
  auto& primary = realtime_input_ ? realtime_input_ : caption_input_;
  if (!primary) return;
  if (primary->send(std::move(chunk))) {
    realtime_input_.reset();
    caption_input_.reset();
  }
}

Feeder::~Feeder() { exit(); }

// Reached from turn and again from the destructor, so ended_ makes the second call a no-op.
// Original caption tasks are aborted outright, including the retired one. Segment and incoming
// sessions are not aborted here; they lose their sender, and they were given the running flag at
// the start.
void Feeder::exit() {
  if (ended_) return;
  ended_ = true;
  segment_input_.reset();
  if (original_session_) {
    original_session_->active->store(false, std::memory_order_release);
    original_session_->task.abort();
    original_session_.reset();
  }
  if (retired_original_) retired_original_->abort();
  live_line_input_.reset();
  caption_input_.reset();
  realtime_input_.reset();
  // The segment's rows already name its recording, so a stop mid-segment still writes it.
  flush_recording();
}

void Feeder::flush_recording() {
  // No id means that no segment has been started, so there is no recording to write.
  if (!segment_id_) return;
  auto samples = source_recording_.take();
  flush_source_audio(segment_id_, samples, in_.app);
}

// Acts on the turn where Translate gives way to another mode. Going by was_translating_ makes it
// run once per release, and clearing it lets the next press open a new segment. A generation
// change that leaves the mode at Translate does not end the segment.
void Feeder::end_segment_on_mode_change(MicMode mode) {
  if (mode == MicMode::Translate || !was_translating_) return;
  diagnostics::info("pipeline", "{} PTT segment ended", debug_name(in_.direction));
  segment_started_at_.reset();
  was_translating_ = false;
  restart_segment_ = false;
  segment_input_.reset();
  flush_recording();
}

// Empties the queue within one turn without waiting. An item without credentials or without a
// playback slot is skipped, and the loop goes on to the next.
void Feeder::drain_injected() {
  if (!in_.injected) return;
  while (auto item = in_.injected->try_recv()) {
    if (auto* text = std::get_if<InjectedText>(&*item)) {
      if (!in_.typed_text) {
        diagnostics::warn("pipeline", "typed text dropped: no translation + synthesis credentials on file");
        continue;
      }
      // Reserved now, so the text plays after every clip reserved before it, in queue order.
      auto clip = in_.playback ? in_.playback->reserve_slot(false) : std::nullopt;
      if (!clip) continue;
      spawn_injected_text(in_.services, in_.app, std::move(text->text), source_language_, target_language_,
                          *in_.typed_text, translation_history_, in_.running, in_.direction, in_.output_rate,
                          std::move(*clip));
    } else {
      auto& phrase = std::get<InjectedPhrase>(*item);
      if (!in_.phrase_tts) {
        diagnostics::warn("pipeline", "quick phrase dropped: no speech synthesis credential on file");
        continue;
      }
      // Phrases reserve their slot here for the same reason as typed text, so both kinds play in
      // the order they were queued.
      auto clip = in_.playback ? in_.playback->reserve_slot(false) : std::nullopt;
      if (!clip) continue;
      spawn_phrase(in_.app, *in_.phrase_tts, std::move(phrase.label), std::move(phrase.text), target_language_,
                   in_.direction, in_.output_rate, std::move(*clip));
    }
  }
}

// Works on the raw samples at the capture rate, not on the 16 kHz chunk, and converts them
// straight to the output rate.
void Feeder::write_original_voice(MicMode mode, std::uint64_t generation) {
  // The resampler is renewed in every mode, so samples held back before a switch cannot come out
  // after it.
  if (generation != original_generation_) {
    original_resampler_ = build_resampler(in_.capture_rate, in_.output_rate, kOriginalBlock);
    original_generation_ = generation;
  }
  if (mode != MicMode::Original || !in_.original_producer || !original_resampler_) return;
  std::vector<float> voice;
  try {
    voice = original_resampler_->process(read_buffer_);
  } catch (const std::exception&) {
    return;
  }
  // Never waits on the render callback: what does not fit is dropped.
  auto [a, b] = in_.original_producer.write_slices(voice.size());
  std::size_t i = 0;
  for (auto& slot : a) slot = {generation, voice[i++]};
  for (auto& slot : b) slot = {generation, voice[i++]};
  in_.original_producer.commit(i);
}

rt::Task<void> Feeder::start_segment() {
  restart_segment_ = false;
  const auto id = text::new_uuid();
  segment_id_ = id;
  // Set before anything can fail. Even when no session can be opened, the segment counts as
  // started, so push_to_talk keeps recording and does not try to start again on every turn.
  segment_started_at_ = in_.timing.read_now();
  // Must come after the previous segment was flushed, which both the mode change and the rotation
  // do before a new start.
  source_recording_.clear();
  const auto name = debug_name(in_.direction);
  if (use_realtime_) {
    auto [tx, rx] = live_audio::channel();
    segment_input_ = RealtimeInput{std::move(tx)};
    diagnostics::info("pipeline", "{} PTT realtime session started (id={})", name, id);
    auto clip = in_.playback ? in_.playback->reserve_slot(true) : std::nullopt;
    // Without a clip the receiver goes here, and the next send finds it gone.
    if (!clip) co_return;
    const auto path = (audio_cache_dir() / (id + "-source.wav")).string();
    spawn_s2s_session(in_.services, in_.bridge_generation, in_.settings.engine, in_.settings, in_.direction,
                      source_language_, target_language_, id, path, std::move(rx), std::move(*clip), in_.output_rate,
                      in_.app, in_.running);
    co_return;
  }
  if (!in_.staged_providers) co_return;
  if (!in_.services.spawn_segment_processor) {
    diagnostics::warn("pipeline", "staged segment processing is not available in this build");
    co_return;
  }
  auto [tx, rx] = rt::unbounded_channel<std::vector<float>>();
  segment_input_ = StagedInput{std::move(tx)};
  diagnostics::info("pipeline", "{} PTT segment started (id={})", name, id);
  // One shared object goes to both the chunk stream and the segment processor, which ties the
  // stream's end of input to the processor.
  auto end_of_input = std::make_shared<OnceInstant>();
  auto stream = build_chunk_stream(std::move(rx), end_of_input);
  std::vector<std::string> earlier;
  {
    // The texts are copied inside this scope so that the lock is released before the processor,
    // which shares the same history, is spawned.
    auto texts = co_await source_history_->lock();
    earlier.assign(texts->begin(), texts->end());
  }
  in_.services.spawn_segment_processor(in_.app, in_.direction, std::move(stream), std::move(end_of_input),
                                       source_history_, std::move(earlier), source_language_, target_language_,
                                       staged_voice_, *in_.staged_providers, in_.playback, in_.output_rate, id,
                                       translation_history_, in_.running);
}

// Handles one chunk in a fixed order: rotate, start, record, send. After a rotation the chunk that
// triggered it goes into the new segment, so none is lost between the two.
rt::Task<void> Feeder::push_to_talk(MicMode mode, std::vector<float> chunk) {
  const bool translate = mode == MicMode::Translate;
  // Only staged segments rotate; a realtime session stays open for the whole press. With the
  // default timing, the first turn 90 s or more after the start closes the segment and opens the
  // next.
  if (segment_started_at_ && translate && !use_realtime_ &&
      in_.timing.read_now() - *segment_started_at_ >= in_.timing.segment_rotation) {
    diagnostics::info("pipeline", "{} PTT segment open {}s — rotating the ASR session", debug_name(in_.direction), 90);
    segment_started_at_.reset();
    restart_segment_ = true;
    segment_input_.reset();
    flush_recording();
  }
  // A segment opens on the first Translate turn after another mode, or right after a rotation,
  // when was_translating_ is still true and only restart_segment_ allows it.
  if (translate && !segment_started_at_ && (!was_translating_ || restart_segment_)) co_await start_segment();
  if (translate && segment_started_at_) {
    // Recorded before the send because the send moves the chunk away. Recording continues even if
    // the session has closed or was never opened.
    source_recording_.append(chunk);
    if (segment_input_) {
      if (auto* staged = std::get_if<StagedInput>(&*segment_input_)) {
        // Only a closed channel drops the sender; other results keep the segment's input open.
        if (staged->sender.try_send(std::move(chunk)) == rt::SendResult::Closed) segment_input_.reset();
      } else if (std::get<RealtimeInput>(*segment_input_).sender.send(std::move(chunk))) {
        segment_input_.reset();
      }
    }
  }
  was_translating_ = translate;
}

void Feeder::read_capture() {
  read_buffer_.clear();
  if (!in_.capture) return;
  read_buffer_.resize(kReadLimit);
  // The buffer is first widened to the limit to give pop room, then cut to the number of samples
  // it returned. An empty ring leaves it empty.
  read_buffer_.resize(in_.capture.pop(read_buffer_));
}

// Looks at the samples of earlier turns, as this turn's are added only afterwards. The watchdog
// reacts to samples not arriving, not to quiet ones: a stream of zeros is counted and logged at
// -100 dBFS. Only the outgoing side stops the bridge; a meeting with no audio is merely logged.
bool Feeder::level_window_and_watchdog() {
  const auto now = in_.timing.read_now();
  // A clock reading before the window's start is treated as a window still open.
  if (now < level_window_started_ || now - level_window_started_ < in_.timing.level_window) return true;
  const auto name = debug_name(in_.direction);
  if (level_sample_count_ > 0) {
    diagnostics::info("pipeline", "{} input level {:+.1f} dBFS (peak {:.3f}) over 3s", name,
                      level_dbfs(level_sum_squares_, level_sample_count_), level_peak_);
    level_peak_ = 0.0f;
  } else if (!read_buffer_.empty()) {
    // Samples that arrived in this very turn are capture activity, though they join the window later.
  } else if (in_.direction == Direction::Incoming) {
    diagnostics::info("pipeline", "{}: no meeting capture callbacks in the last 3s; waiting for application audio",
                      name);
  } else {
    diagnostics::warn("pipeline", "{}: {}", name, kSilentMicrophoneReason);
    // The running flag is lowered before the fault is reported, so tasks sharing it can begin to
    // stop at once.
    in_.running->store(false, std::memory_order_release);
    state::stop_on_audio_fault(in_.app, in_.bridge_generation, kSilentMicrophoneReason);
    return false;
  }
  level_sum_squares_ = 0.0f;
  level_sample_count_ = 0;
  level_window_started_ = now;
  return true;
}

// The order matters. Upkeep and the segment's end act on the mode first, so the samples read next
// reach only sessions of the current mode. The watchdog comes before the empty check; otherwise a
// silent microphone would return Sleep forever and never be noticed.
rt::Task<Feeder::Step> Feeder::turn() {
  if (ended_) co_return Step::Ended;
  if (!in_.running->load(std::memory_order_acquire)) {
    exit();
    co_return Step::Ended;
  }
  const auto mode = in_.mic_mode->load(std::memory_order_acquire);
  const auto generation = in_.mode_generation->load(std::memory_order_acquire);
  const bool outgoing = in_.direction == Direction::Outgoing;
  if (outgoing) original_captions_upkeep(mode, generation);
  if (generation != seen_mode_generation_) {
    // A mode change starts the chunks afresh; at most one partial block of the old mode is lost.
    capture_resampler_ = build_resampler(in_.capture_rate, kChunkRate, kCaptureBlock);
    seen_mode_generation_ = generation;
  }

  if (outgoing) end_segment_on_mode_change(mode);

  read_capture();
  if (outgoing) drain_injected();

  if (!level_window_and_watchdog()) {
    exit();
    co_return Step::Ended;
  }
  if (read_buffer_.empty()) co_return Step::Sleep;

  for (const float x : read_buffer_) {
    level_sum_squares_ += x * x;
    level_peak_ = std::max(level_peak_, std::fabs(x));
  }
  level_sample_count_ += read_buffer_.size();

  if (outgoing) write_original_voice(mode, generation);

  // Without this resampler the turn still measures levels and passes the original voice, but no
  // consumer gets a chunk.
  if (!capture_resampler_) co_return Step::Continue;
  try {
    last_chunk_ = capture_resampler_->process(read_buffer_);
  } catch (const std::exception& e) {
    diagnostics::warn("pipeline", "capture resampling failed: {}", e.what());
    co_return Step::Continue;
  }
  if (outgoing) {
    // Each consumer gets a copy, because last_chunk_ must stay readable after the turn. A failed
    // send is ignored here; upkeep replaces the session at the next mode change.
    if (original_session_) original_session_->input.send(last_chunk_);
    co_await push_to_talk(mode, last_chunk_);
  } else {
    deliver_incoming(last_chunk_);
  }
  co_return Step::Continue;
}

rt::Task<void> feeder_task(FeederInputs inputs) {
  // Copied out before inputs is moved into the feeder, which owns it from then on.
  const auto sleep = inputs.timing.idle_sleep;
  Feeder feeder(std::move(inputs));
  for (;;) {
    const auto step = co_await feeder.turn();
    if (step == Feeder::Step::Ended) co_return;
    // Only an empty ring waits. After Continue the next turn follows at once, so a backlog is
    // worked off in reads of up to 1024 samples.
    if (step == Feeder::Step::Sleep) co_await rt::sleep(sleep);
  }
}

}  // namespace pipeline::orchestrator
