#pragma once
// The bridge for a room rather than a meeting: the chosen microphone is captioned live by the
// Doubao caption session, in both languages, and nothing is spoken anywhere. Its handle owns the
// microphone, the room feeder and the caption session; typed text and quick phrases are refused
// because the queue they would go to has no reader.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "pipeline/live_audio/live_audio.hpp"
#include "pipeline/orchestrator/audio_backend.hpp"
#include "pipeline/orchestrator/bridge_handle.hpp"
#include "pipeline/orchestrator/services.hpp"
#include "pipeline/resample/resample.hpp"
#include "platform/webview/app.hpp"
#include "rt/task.hpp"
#include "settings/settings.hpp"

namespace pipeline::orchestrator {

using RoomInstant = std::chrono::steady_clock::time_point;

struct RoomTiming {
  std::function<RoomInstant()> now;  // steady_clock when empty
  std::chrono::steady_clock::duration idle_sleep = std::chrono::milliseconds(8);
  std::chrono::steady_clock::duration silence_limit = std::chrono::seconds(3);

  RoomInstant read_now() const { return now ? now() : std::chrono::steady_clock::now(); }
};

// The caption session's languages: a Chinese-English pair is captioned bilingually ("zhen" both
// ways); any other pair goes from the meeting's language to the user's.
std::pair<std::string, std::string> room_languages(const std::string& my_language, const std::string& their_language);

// The room feeder: the microphone's audio at 16 kHz into the caption session's queue. It does not
// watch `running`; the release aborts it.
class RoomFeeder {
 public:
  enum class Step { Continue, Sleep, Ended };
  static constexpr std::size_t kReadLimit = 1024;

  RoomFeeder(platform::webview::AppHandle app, std::uint64_t generation, rt::RingConsumer<float> capture,
             resample::StreamResampler resampler, live_audio::Sender sender, RoomTiming timing);
  // One turn: the first one discards what the ring held before the feeder started.
  Step turn();

 private:
  void stop_bridge(std::string reason);

  platform::webview::AppHandle app_;
  std::uint64_t generation_;
  rt::RingConsumer<float> capture_;
  resample::StreamResampler resampler_;
  std::optional<live_audio::Sender> sender_;
  RoomTiming timing_;
  std::vector<float> buffer_;
  RoomInstant last_audio_{};
  bool started_ = false;
  bool ended_ = false;
};

rt::Task<void> room_feeder_task(RoomFeeder feeder, std::chrono::steady_clock::duration idle_sleep);

// The room-microphone variant of the bridge start. Throws the device listing's, the selection's,
// the capture's or the resampler's OvError; a failure leaves nothing open.
rt::Task<std::unique_ptr<BridgeHandle>> start_room_microphone(platform::webview::AppHandle app,
                                                              settings::Settings settings, std::uint64_t generation,
                                                              const BridgeServices& services, const AudioBackend& audio,
                                                              RoomTiming timing);

}  // namespace pipeline::orchestrator
