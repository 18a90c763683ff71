#pragma once
// The feeder: one task per direction that turns captured audio into 16 kHz chunks for the rest of
// the bridge, and on the outgoing side stops the bridge when the microphone goes silent.
//
//   rt::spawn(feeder_task(std::move(inputs)));     // what the bridge start does, once per direction
//
//   Feeder f(std::move(inputs));                   // tests: one turn at a time on a manual clock
//   rt::block_on(f.turn());                        // Continue, Sleep or Ended
//
// A turn reads the mode and the mode generation once, so everything it does sees one consistent
// mode. The working state is owned by the task alone; destroying it (the task ended or was
// aborted) has the same effects as the running flag going false.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "pipeline/live_audio/live_audio.hpp"
#include "pipeline/orchestrator/audio_parts.hpp"
#include "pipeline/orchestrator/injected.hpp"
#include "pipeline/orchestrator/modes.hpp"
#include "pipeline/orchestrator/playback_queue.hpp"
#include "pipeline/orchestrator/services.hpp"
#include "pipeline/orchestrator/synthesis_choice.hpp"
#include "pipeline/resample/resample.hpp"
#include "platform/webview/app.hpp"
#include "rt/spsc_ring.hpp"
#include "rt/task.hpp"
#include "settings/settings.hpp"

namespace pipeline::orchestrator {

using FeederInstant = std::chrono::steady_clock::time_point;

// The feeder's clock and lengths; tests shorten the sleep and drive `now` by hand.
struct FeederTiming {
  std::function<FeederInstant()> now;  // steady_clock when empty
  std::chrono::steady_clock::duration idle_sleep = std::chrono::milliseconds(8);
  std::chrono::steady_clock::duration level_window = std::chrono::seconds(3);
  std::chrono::steady_clock::duration segment_rotation = std::chrono::seconds(90);

  FeederInstant read_now() const { return now ? now() : std::chrono::steady_clock::now(); }
};

// What the bridge start hands a feeder. The incoming feeder gets a mode cell of its own fixed at
// Translate, and no original-voice producer.
struct FeederInputs {
  explicit FeederInputs(platform::webview::AppHandle application) : app(std::move(application)) {}

  platform::webview::AppHandle app;
  settings::Settings settings;
  Direction direction = Direction::Outgoing;
  rt::RingConsumer<float> capture;
  std::uint32_t capture_rate = 16000;
  std::uint32_t output_rate = 16000;
  std::shared_ptr<PlaybackQueue> playback;
  SharedFlag running;
  SharedMicMode mic_mode;
  SharedCounter mode_generation;
  std::uint64_t bridge_generation = 0;
  rt::RingProducer<OriginalSample> original_producer;
  FeederTiming timing;
  BridgeServices services;
  // Outgoing only, each as the bridge start built it (absent: that feature has no credentials).
  std::optional<ProviderSet> staged_providers;
  std::optional<TypedTextProviders> typed_text;
  std::optional<PhraseTts> phrase_tts;
  std::optional<rt::Receiver<Injected>> injected;
};

// A push-to-talk segment's 16 kHz source audio, keeping only the newest `capacity` samples. A ring
// rather than erasing from the front: at the cap every turn would otherwise move the whole
// recording.
class SourceRecording {
 public:
  static constexpr std::size_t kDefaultCapacity = 9'600'000;  // the last 600 s

  explicit SourceRecording(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  void append(std::span<const float> samples);
  // The samples in time order; the recording is left empty.
  std::vector<float> take();
  std::size_t size() const noexcept { return samples_.size(); }
  void clear() noexcept;

 private:
  std::size_t capacity_;
  std::vector<float> samples_;  // grows to the capacity, then wraps at `head_`
  std::size_t head_ = 0;        // oldest sample once full
};

// The words of the outgoing watchdog's stop.
inline constexpr const char* kSilentMicrophoneReason =
    "No microphone capture callbacks in the last 3s. Check microphone permission and the selected input device.";

class Feeder {
 public:
  enum class Step { Continue, Sleep, Ended };

  static constexpr std::size_t kReadLimit = 1024;

  // The set-up: the capture ring's backlog is discarded here, so the first window starts on fresh
  // audio.
  explicit Feeder(FeederInputs inputs);
  ~Feeder();
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;

  // One turn. Sleep: the ring was empty, wait before the next. Ended: the task is over (running
  // false, or the watchdog stopped the bridge); later calls do nothing and return Ended.
  rt::Task<Step> turn();

  // The last turn's 16 kHz chunk and the samples the resampler still holds back (for tests).
  const std::vector<float>& last_chunk() const noexcept { return last_chunk_; }
  std::size_t resampler_pending() const noexcept { return capture_resampler_ ? capture_resampler_->pending() : 0; }

 private:
  void read_capture();
  // False when the watchdog stopped the bridge.
  bool level_window_and_watchdog();
  void exit();
  void end_segment_on_mode_change(MicMode mode);
  void drain_injected();
  void write_original_voice(MicMode mode, std::uint64_t generation);
  rt::Task<void> push_to_talk(MicMode mode, std::vector<float> chunk);
  rt::Task<void> start_segment();
  void start_incoming();
  void original_captions_upkeep(MicMode mode, std::uint64_t generation);
  void start_original_captions(std::uint64_t generation);
  void stop_original_captions();
  void deliver_incoming(std::vector<float> chunk);
  void flush_recording();

  FeederInputs in_;
  bool ended_ = false;
  std::vector<float> read_buffer_;
  std::optional<resample::StreamResampler> capture_resampler_;
  std::uint64_t seen_mode_generation_ = 0;
  FeederInstant level_window_started_;
  float level_sum_squares_ = 0.0f;
  std::uint64_t level_sample_count_ = 0;
  float level_peak_ = 0.0f;
  std::vector<float> last_chunk_;

  // The user's own voice towards the virtual microphone.
  std::optional<resample::StreamResampler> original_resampler_;
  std::uint64_t original_generation_ = 0;

  // Push-to-talk.
  struct RealtimeInput {
    live_audio::Sender sender;
  };
  struct StagedInput {
    rt::Sender<std::vector<float>> sender;
  };
  using SegmentInput = std::variant<RealtimeInput, StagedInput>;
  bool use_realtime_ = false;
  std::string source_language_;
  std::string target_language_;
  std::string staged_voice_;
  std::optional<std::string> segment_id_;
  std::optional<FeederInstant> segment_started_at_;
  SourceRecording source_recording_;
  std::optional<SegmentInput> segment_input_;
  bool was_translating_ = false;
  bool restart_segment_ = false;
  struct CaptionSession {
    live_audio::Sender input;
    SharedFlag active;
    rt::AbortHandle task;
    std::uint64_t generation = 0;
  };
  provider::SharedAsr original_asr_;
  std::optional<CaptionSession> original_session_;
  std::optional<rt::AbortHandle> retired_original_;
  bool original_missing_logged_ = false;
  std::optional<live_audio::Sender> realtime_input_;
  std::optional<live_audio::Sender> caption_input_;
  std::optional<live_audio::Sender> live_line_input_;
  SourceHistory source_history_;
  TranslationHistory translation_history_;
};

// The task body: set-up, then turns until the bridge stops or the task is aborted.
rt::Task<void> feeder_task(FeederInputs inputs);

// The level line's numbers: dBFS of the window's RMS (never below -100).
float level_dbfs(float sum_squares, std::uint64_t count) noexcept;

}  // namespace pipeline::orchestrator
