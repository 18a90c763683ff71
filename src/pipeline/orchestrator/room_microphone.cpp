/*
 * Captions one microphone with two tasks joined by an audio queue: the feeder resamples what the
 * capture ring holds and fills the queue, and the caption session reads it. RoomFeeder::turn does
 * one step without waiting, and room_feeder_task repeats it, sleeping when the ring was empty. The
 * feeder ends itself when resampling fails, when no samples arrive for too long or when the
 * session has gone; the first two also stop the bridge as an audio fault.
 */
#include "pipeline/orchestrator/room_microphone.hpp"

#include <exception>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "audio/route/route.hpp"
#include "error/ov_error.hpp"
#include "pipeline/orchestrator/feeder.hpp"
#include "state/audio_fault.hpp"
#include "text/uuid.hpp"

namespace pipeline::orchestrator {

namespace {

bool zh_or_en(const std::string& language) { return language == "zh" || language == "en"; }

std::string error_text(const std::exception& e) {
  if (const auto* ov = dynamic_cast<const OvError*>(&e)) return ov->display();
  return e.what();
}

}  // namespace

std::pair<std::string, std::string> room_languages(const std::string& my_language, const std::string& their_language) {
  // Equal languages count too, so zh with zh also gives zhen. Otherwise the order is swapped: my
  // ja and their en give en, ja.
  if (zh_or_en(my_language) && zh_or_en(their_language)) return {"zhen", "zhen"};
  return {their_language, my_language};
}

RoomFeeder::RoomFeeder(platform::webview::AppHandle app, std::uint64_t generation, rt::RingConsumer<float> capture,
                       resample::StreamResampler resampler, live_audio::Sender sender, RoomTiming timing)
    : app_(std::move(app)),
      generation_(generation),
      capture_(std::move(capture)),
      resampler_(std::move(resampler)),
      sender_(std::move(sender)),
      timing_(std::move(timing)) {}

void RoomFeeder::stop_bridge(std::string reason) {
  // The feeder is marked as ended and lets go of the queue before the fault stop is requested, so
  // a later turn cannot feed the session.
  ended_ = true;
  sender_.reset();
  state::stop_on_audio_fault(app_, generation_, std::move(reason));
}

RoomFeeder::Step RoomFeeder::turn() {
  if (ended_) return Step::Ended;
  if (!started_) {
    started_ = true;
    buffer_.resize(kReadLimit);
    // The silence clock starts at the first turn and not in the constructor, so a late start of
    // the task does not count as silence.
    last_audio_ = timing_.read_now();
    if (capture_) capture_.clear();
  }
  const std::size_t n = capture_ ? capture_.pop(std::span<float>(buffer_.data(), kReadLimit)) : 0;
  if (n > 0) {
    last_audio_ = timing_.read_now();
    std::vector<float> chunk;
    try {
      chunk = resampler_.process(std::span<const float>(buffer_.data(), n));
    } catch (const std::exception& e) {
      stop_bridge(error_text(e));
      return Step::Ended;
    }
    // A true result means that the chunk was not taken.
    if (sender_->send(std::move(chunk))) {
      // The caption session has gone: nothing is left to feed.
      ended_ = true;
      sender_.reset();
      return Step::Ended;
    }
    // The ring may hold more than one read's worth, so the next turn follows without a sleep.
    return Step::Continue;
  }
  // Silence means that no samples arrived at all; quiet samples still reset the clock.
  if (timing_.read_now() - last_audio_ >= timing_.silence_limit) {
    stop_bridge(kSilentMicrophoneReason);
    return Step::Ended;
  }
  return Step::Sleep;
}

rt::Task<void> room_feeder_task(RoomFeeder feeder, std::chrono::steady_clock::duration idle_sleep) {
  for (;;) {
    switch (feeder.turn()) {
      case RoomFeeder::Step::Ended:
        co_return;
      case RoomFeeder::Step::Sleep:
        co_await rt::sleep(idle_sleep);
        break;
      case RoomFeeder::Step::Continue:
        break;
    }
  }
}

rt::Task<std::unique_ptr<BridgeHandle>> start_room_microphone(platform::webview::AppHandle app,
                                                              settings::Settings settings, std::uint64_t generation,
                                                              const BridgeServices& services, const AudioBackend& audio,
                                                              RoomTiming timing) {
  // Without the caption session this bridge would run with nothing to show.
  if (!services.run_doubao_captions) throw OvError::other("room captions are not available in this build");

  std::unique_ptr<CaptureStream> capture;
  try {
    // The job runs on another thread, so it gets its own copies of the backend and the device name
    // instead of references into this call.
    auto open = [audio, wanted = settings.real_input_device]() -> std::unique_ptr<CaptureStream> {
      if (!audio.list_devices || !audio.open_input) {
        throw OvError::audio_device_failed("microphone capture is not available in this build");
      }
      const auto listing = audio.list_devices();
      const auto device = audio::route::selected(listing.inputs, wanted);
      return audio.open_input(device.name, false);
    };
    capture = co_await rt::spawn_blocking(std::move(open));
  } catch (const OvError&) {
    // An OvError already carries its reason and passes unchanged, as does a cancellation below;
    // other failures are wrapped as a device failure.
    throw;
  } catch (...) {
    auto e = std::current_exception();
    if (rt::is_cancellation(e)) throw;
    throw OvError::audio_device_failed(fmt::format("capture open task failed: {}", rt::describe(e)));
  }

  rt::RingConsumer<float> consumer = capture->take_consumer();
  // A failure here releases the capture (its destructor stops the native capture first).
  auto resampler = resample::StreamResampler::with_block(capture->sample_rate(), 16000, 1024);

  BridgeCells cells = BridgeCells::make();
  // No structured bindings in this coroutine: g++ 12 lays them out wrongly in the frame.
  auto audio_queue = live_audio::channel();
  auto languages = room_languages(settings.my_language, settings.their_language);
  auto options = s2s::DoubaoOptions::from_settings(settings);
  std::string id = text::new_uuid();

  auto session = rt::spawn(services.run_doubao_captions(
      std::move(options), settings.openspeech_app_id, settings.openspeech_access_token, std::move(audio_queue.second),
      cells.running, generation, std::move(languages.first), std::move(languages.second), std::move(id), app));
  // Read out beforehand: timing is moved into the feeder within the same call that takes
  // idle_sleep, and the order in which arguments are evaluated is not fixed.
  const auto idle_sleep = timing.idle_sleep;
  auto feeder = rt::spawn(room_feeder_task(RoomFeeder(app, generation, std::move(consumer), std::move(resampler),
                                                      std::move(audio_queue.first), std::move(timing)),
                                           idle_sleep));

  // The handle needs a sender, so a channel is made and its receiver destroyed at once.
  auto injected = rt::unbounded_channel<Injected>();
  { auto dropped = std::move(injected.second); }
  auto handle = std::make_unique<BridgeHandle>(cells, std::move(injected.first));
  handle->mic_capture = std::move(capture);
  handle->outgoing_feeder = feeder.abort_handle();
  // The caption session takes the slot of the incoming feeder, which this bridge does not have, so
  // the handle can abort both tasks.
  handle->incoming_feeder = session.abort_handle();
  co_return handle;
}

}  // namespace pipeline::orchestrator
