// The microphone capture: a voice-processing engine when echo cancellation is wanted, a capture
// session bound to the named device otherwise, with the retries a route that is still settling
// needs, and the delayed release of stopped engines (releasing a voice-processing engine right after
// its stop can take the system's audio route down with it).
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/native/microphone_pcm.hpp"
#include "audio/native/native.hpp"
#include "platform/audio/capture_session.hpp"
#include "platform/audio/clock.hpp"
#include "platform/audio/dispatch.hpp"
#include "platform/audio/engine.hpp"
#include "platform/audio/system.hpp"

namespace av = platform::audio::av;
namespace hal = platform::audio::hal;
using platform::audio::audio_clock;
using platform::audio::PlatformException;
using platform::audio::Qos;
using platform::audio::SerialQueue;

namespace audio::native {
namespace {

constexpr std::uint32_t kTapFrames = 4096;
constexpr double kRetireDelay = 2.0;
// Slightly under kRetireDelay, so the block queued for 2.0 s still finds its engine old enough if
// the timer or clock is a few milliseconds off.
constexpr double kReleaseMinimumAge = 1.95;
// Before a new start, retired engines need only reach this age; ov_audio_capture_wait_for_release
// holds out for the longer one below.
constexpr double kStartFlushAge = 0.5;
constexpr double kWaitFlushAge = 2.0;
constexpr const char* kMicrophoneDomain = "BridgeMicrophone";
constexpr const char* kReleaseQueueLabel = "app.orvenna.audio.engine-release";
constexpr const char* kMicrophoneQueueLabel = "app.orvenna.audio.microphone";

// Set by engine_path when a failure looks temporary, and read by ov_audio_capture_start to decide
// on another try. Being per thread, it keeps starts on different threads from seeing each other's
// result.
thread_local bool t_settling = false;

void sleep_s(double seconds) {
  platform::audio::sleep_for(std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9)));
}

template <class... Args>
void log(fmt::format_string<Args...> format, Args&&... args) {
  std::string text(kLogMarker);
  text += fmt::format(format, std::forward<Args>(args)...);
  capture_log(text);
}

const char* common_name(av::CommonFormat c) {
  switch (c) {
    case av::CommonFormat::Float32:
      return "Float32";
    case av::CommonFormat::Int16:
      return "Int16";
    case av::CommonFormat::Int32:
      return "Int32";
    case av::CommonFormat::Float64:
      return "Float64";
  }
  return "?";
}

std::string describe(const std::optional<av::Format>& f) {
  if (!f) return "(null)";
  return fmt::format("<{} ch, {} Hz, {}{}>", f->channels, f->sample_rate, common_name(f->common),
                     f->interleaved ? ", interleaved" : ", deinterleaved");
}

// Rejects a missing format, a NaN, infinite, zero or negative rate, and zero channels.
bool usable(const std::optional<av::Format>& f) {
  return f && std::isfinite(f->sample_rate) && f->sample_rate > 0 && f->channels > 0;
}

// ---- engine retirement

struct Graveyard {
  // Guards both vectors, which run in parallel: times[i] is the uptime at which engines[i] was
  // retired, so entries are added and erased in pairs.
  std::mutex m;
  std::vector<std::shared_ptr<av::AudioEngine>> engines;
  std::vector<double> times;
  SerialQueue queue{kReleaseQueueLabel, Qos::Utility};
};

Graveyard& graveyard() {
  static Graveyard* g = new Graveyard();  // lives to the end: release blocks may still be queued
  return *g;
}

void ov_engine_retirement_init() { (void)graveyard(); }

// Drops the engines retired at least minimum_age seconds ago. Both callers run it on the release
// queue, so two releases never overlap.
void ov_graveyard_release(double minimum_age) {
  auto& g = graveyard();
  std::vector<std::shared_ptr<av::AudioEngine>> released;
  {
    std::lock_guard lock(g.m);
    const double now = audio_clock().uptime_s();
    // Walks from the back, so an erase shifts only entries already visited.
    for (std::size_t i = g.engines.size(); i-- > 0;) {
      if (now - g.times[i] < minimum_age) continue;
      released.push_back(std::move(g.engines[i]));
      g.engines.erase(g.engines.begin() + static_cast<std::ptrdiff_t>(i));
      g.times.erase(g.times.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  if (!released.empty()) log("releasing {} voice-processing engine(s)", released.size());
  // The engines are destroyed here, after the lock is gone, so a slow teardown does not block a
  // thread that is retiring another engine.
  released.clear();
}

// Takes over the reference and stamps it with the current uptime. Callers should hold no other
// reference, or the release block will not be the one that destroys the engine. A null engine is
// ignored; the flag only chooses the log wording.
void ov_engine_retire(std::shared_ptr<av::AudioEngine> engine, bool voice_processing) {
  if (!engine) return;
  auto& g = graveyard();
  {
    std::lock_guard lock(g.m);
    g.engines.push_back(std::move(engine));
    g.times.push_back(audio_clock().uptime_s());
  }
  log("{} engine queued for release in {:.1f} s", voice_processing ? "voice-processing" : "plain", kRetireDelay);
  g.queue.after(std::chrono::nanoseconds(static_cast<std::int64_t>(kRetireDelay * 1e9)),
                [] { ov_graveyard_release(kReleaseMinimumAge); });
}

// Blocks until the graveyard is empty, letting each engine reach roughly the given age first. With
// age 0.5 and engines retired 1.2 s and 0.2 s ago, the youngest is 0.2, so it sleeps 0.3 s and
// then releases both. Engines retired meanwhile are waited for on the next pass. It must not run
// on the release queue, because it syncs to it.
void ov_graveyard_flush_after(double age) {
  auto& g = graveyard();
  for (;;) {
    std::optional<double> youngest;
    {
      std::lock_guard lock(g.m);
      const double now = audio_clock().uptime_s();
      for (double t : g.times) youngest = std::min(youngest.value_or(now - t), now - t);
    }
    if (!youngest) break;
    if (age > *youngest) sleep_s(age - *youngest);
    // The 0.05 s allowance lets an engine go even when the sleep ends a little early: for age 0.5
    // the limit is 0.45.
    g.queue.sync([age] { ov_graveyard_release(age - 0.05); });
  }
  // An empty list does not mean the engines are gone: a release block takes them off the list
  // before destroying them. This waits for such a block to finish.
  g.queue.sync([] {});
}

// ---- the device-bound capture

class OVDeviceMicrophone : public std::enable_shared_from_this<OVDeviceMicrophone> {
 public:
  OVDeviceMicrophone(ov_sample_fn callback, void* context) : callback_(callback), context_(context) {}

  bool start_device(const av::CaptureDevice& device, std::optional<NativeError>& error);
  bool wait_for_first_buffer_until(platform::audio::Instant deadline, std::optional<NativeError>& error);
  void stop();

 private:
  void did_output(const av::SampleBuffer& buffer);
  void handle(const av::SampleBuffer& buffer);

  std::atomic<std::uint8_t> delivering_{0};
  // Makes the first delivered buffer signal ready_ once, and later ones not at all.
  std::atomic<std::uint8_t> ready_signalled_{0};
  std::unique_ptr<av::CaptureSession> session_;
  std::shared_ptr<SerialQueue> queue_;
  std::unique_ptr<OVMicrophonePCM> pcm_;
  std::unique_ptr<platform::audio::Semaphore> ready_;
  std::optional<NativeError> conversion_error_;
  std::optional<av::Format> last_format_;
  std::optional<av::ObserverToken> error_observer_;
  std::string name_;
  ov_sample_fn callback_;
  void* context_;
  bool stopped_ = false;
};

// Builds and starts the session, then waits for real audio before reporting success. A false
// return may leave error empty, as when the session refuses the input or does not run;
// device_bound then supplies its own text. The object must already be owned by a shared_ptr, since
// the delegate takes shared_from_this.
bool OVDeviceMicrophone::start_device(const av::CaptureDevice& device, std::optional<NativeError>& error) {
  name_ = device.localized_name;
  pcm_ = std::make_unique<OVMicrophonePCM>();
  ready_ = std::make_unique<platform::audio::Semaphore>(0);
  queue_ = std::make_shared<SerialQueue>(kMicrophoneQueueLabel, Qos::UserInteractive);
  session_ = std::make_unique<av::CaptureSession>();
  std::string input_error;
  auto input = av::DeviceInput::create(device, input_error);
  if (!input) {
    error = NativeError{kMicrophoneDomain, -1, input_error};
    return false;
  }
  auto output = std::make_shared<av::AudioDataOutput>();
  // handle builds its PCM buffers with these same two values, deinterleaved Float32, so the two
  // places have to change together.
  output->set_settings(av::CommonFormat::Float32, false);
  // The delegate keeps this object alive while a buffer is queued for it.
  output->set_delegate([self = shared_from_this()](const av::SampleBuffer& b) { self->did_output(b); }, queue_);
  if (!session_->can_add_input(*input) || !session_->can_add_output(*output)) return false;
  session_->begin_configuration();
  session_->add_input(input);
  session_->add_output(output);
  session_->commit_configuration();
  // The observer gets a copy of the name rather than this object, so it adds no reference to the
  // microphone.
  const std::string name = name_;
  error_observer_ = session_->observe_runtime_error(
      [name](const std::string& e) { log("device-bound capture failed device={} error={}", name, e); });
  session_->start_running();
  if (!session_->is_running()) return false;
  // Opened before the wait, because did_output drops buffers while this is 0 and the semaphore
  // would then never be signalled.
  delivering_.store(1);
  if (!wait_for_first_buffer_until(platform::audio::VirtualClock::now() + std::chrono::seconds(5), error)) return false;
  log("device-bound capture started device={}", name_);
  return true;
}

bool OVDeviceMicrophone::wait_for_first_buffer_until(platform::audio::Instant deadline,
                                                     std::optional<NativeError>& error) {
  if (ready_->wait_until(deadline)) return true;
  stop();  // drains the queue, so the conversion error below is the last one recorded
  // A stored conversion error explains the silence better than the timeout, so -6 is used only
  // when none was stored.
  error = conversion_error_
              ? *conversion_error_
              : NativeError{kMicrophoneDomain, -6, "Microphone did not deliver usable audio within 5 seconds"};
  return false;
}

void OVDeviceMicrophone::did_output(const av::SampleBuffer& buffer) {
  if (delivering_.load() != 1) return;
  // Keeps exceptions from escaping into the capture queue; they are recorded as code -2 and the
  // next buffer is tried as usual.
  try {
    handle(buffer);
  } catch (...) {
    record_conversion_error(-2);
  }
}

void OVDeviceMicrophone::handle(const av::SampleBuffer& buffer) {
  const std::int64_t frames = buffer.num_samples();
  if (frames == 0) return;
  const auto description = buffer.format_description();
  // Counts from 2^31 up are refused because the frame count is narrowed to 32 bits below.
  if (!description || frames >= (std::int64_t(1) << 31)) {
    record_conversion_error(-3);
    return;
  }
  const auto format =
      av::Format::make(av::CommonFormat::Float32, description->sample_rate, description->channels, false);
  if (!usable(format)) {
    record_conversion_error(-5);
    return;
  }
  if (format != last_format_) {
    const std::string line = fmt::format("{}delivered PCM device={} old={} new={}", kLogMarker, name_,
                                         describe(last_format_), describe(format));
    // The line is built here, while last_format_ still holds the old format, but written from
    // another queue to keep logging off the audio delivery path. The first buffer shows
    // old=(null).
    platform::audio::post_global(Qos::Utility, [line] { capture_log(line); });
    last_format_ = format;
  }
  auto pcm = av::PcmBuffer::create(*format, static_cast<std::uint32_t>(frames));
  if (!pcm) {
    record_conversion_error(-4);
    return;
  }
  pcm->set_frame_length(static_cast<std::uint32_t>(frames));
  // A failed copy records the platform's own status as the code, unlike the fixed negative codes
  // above.
  if (const std::int32_t status = buffer.copy_pcm_data(pcm->buffers()); status != 0) {
    record_conversion_error(status);
    return;
  }
  std::optional<NativeError> error;
  const bool ok = pcm_->consume(
      pcm.get(),
      [this](const av::PcmBuffer& out) {
        const float* samples =
            out.format() && out.format()->common == av::CommonFormat::Float32 ? out.float_channel(0) : nullptr;
        // Checked again because stop can clear the flag from another thread after did_output let
        // this buffer in.
        if (samples == nullptr || delivering_.load() != 1 || callback_ == nullptr) return;
        if (out.frame_length() == 0) return;
        callback_(samples, out.frame_length(), context_);
        // Signalled only after the callback has run, so a successful start means that samples have
        // already reached the caller.
        if (ready_signalled_.exchange(1) == 0) ready_->signal();
      },
      &error);
  if (!ok) {
    // Kept for wait_for_first_buffer_until, which reports it if no usable audio arrives in time.
    conversion_error_ = error;
    record_conversion_error(error ? error->code : -1);
  }
}

// Closes the gate, detaches the session, drains the queue and only then drops the callback and its
// context. It must not be called from the sample callback, which runs on the queue it waits for.
void OVDeviceMicrophone::stop() {
  // A first-buffer timeout stops the microphone and device_bound then stops it again; the second
  // call does nothing.
  if (stopped_) return;
  stopped_ = true;
  delivering_.store(0);
  if (session_) {
    if (error_observer_) session_->remove_observer(*error_observer_);
    error_observer_.reset();
    session_->stop_running();
    // Clearing the delegate also breaks a reference cycle: microphone, session, output, delegate
    // and back to the microphone.
    for (auto& out : session_->outputs()) out->set_delegate(nullptr, nullptr);
  }
  // Waits out a buffer still being handled, which may be using callback_, context_ and pcm_.
  if (queue_) queue_->sync([] {});
  callback_ = nullptr;
  context_ = nullptr;
  pcm_.reset();
  session_.reset();
}

}  // namespace

// ---- the capture handle

struct CaptureState {
  // The gate for tap_block: opened as the last step of an engine start and closed first in a stop.
  std::atomic<std::uint8_t> delivery_enabled{0};
  // Counts tap_block calls in progress; a stop waits for 0 before it clears the callback and
  // converter.
  std::atomic<std::int32_t> in_flight{0};
  bool voice_processing = false;
  hal::ObjectID device_id = 0;
  std::shared_ptr<av::AudioEngine> engine;
  std::unique_ptr<OVMicrophonePCM> pcm;
  // Set only by the device-bound path, which leaves engine and pcm empty. ov_audio_capture_stop
  // picks its branch by this pointer.
  std::shared_ptr<OVDeviceMicrophone> microphone;
  ov_sample_fn callback = nullptr;
  void* user_data = nullptr;
};

}  // namespace audio::native

// The caller's reference to a capture; the engine's tap holds the state only weakly.
struct OVAudioCapture {
  std::shared_ptr<audio::native::CaptureState> state;
};

namespace audio::native {
namespace {

// Returns the first visible device with an input stream and exactly this name, or 0 when there is
// none. Output-only devices that share the name are skipped.
hal::ObjectID find_input_device(const std::string& name) {
  auto devices = object_list_scope(hal::kSystemObject, hal::sel::kDevices, hal::scope::kGlobal);
  if (!devices) return 0;
  for (hal::ObjectID id : *devices) {
    std::uint32_t hidden = 0;
    // A device is skipped only when the query succeeds and says hidden; one that cannot answer is
    // still considered.
    if (hal::get_u32(id, {hal::sel::kHidden}, hidden) == hal::status::kOk && hidden != 0) continue;
    auto streams = object_list_scope(id, hal::sel::kStreams, hal::scope::kInput);
    if (!streams || streams->empty()) continue;
    std::optional<std::string> device_name_value;
    if (hal::get_string(id, {hal::sel::kName}, device_name_value) != hal::status::kOk || !device_name_value) continue;
    if (*device_name_value == name) return id;
  }
  return 0;
}

std::string ov_describe_input_device(av::AudioEngine& engine) {
  hal::ObjectID id = 0;
  if (engine.input_node().current_device(id) != hal::status::kOk || id == 0) return "unknown";
  std::optional<std::string> name;
  const bool readable = hal::get_string(id, {hal::sel::kName}, name) == hal::status::kOk && name;
  return fmt::format("{} '{}'", id, readable ? *name : "?");
}

void tap_block(const std::weak_ptr<CaptureState>& weak, const av::PcmBuffer& buffer) {
  // Holding the state for the whole call keeps it alive even if the caller's handle is deleted
  // meanwhile.
  auto h = weak.lock();
  if (!h) return;
  // The count goes up before the flag is read and the stop clears the flag before it reads the
  // count; both sides sequentially consistent, so a stop that saw no callback in flight is never
  // followed by one that saw delivery enabled.
  h->in_flight.fetch_add(1);
  if (h->delivery_enabled.load() == 1) {
    try {
      std::optional<NativeError> error;
      const bool ok = h->pcm->consume(
          &buffer,
          [&](const av::PcmBuffer& out) {
            const float* samples =
                out.format() && out.format()->common == av::CommonFormat::Float32 ? out.float_channel(0) : nullptr;
            if (samples == nullptr || out.frame_length() == 0 || h->delivery_enabled.load() != 1) return;
            // On this path a null context blocks delivery too, so the caller has to pass a
            // non-null one to get samples.
            if (h->callback == nullptr || h->user_data == nullptr) return;
            h->callback(samples, out.frame_length(), h->user_data);
          },
          &error);
      if (!ok) record_conversion_error(error ? error->code : -1);
    } catch (...) {
      // Exceptions end here so that the decrement below is reached; a count left above 0 would
      // make the stop poll forever.
      record_conversion_error(-2);
    }
  }
  h->in_flight.fetch_sub(1);
}

// Takes the engine out of a failed start: no tap, stopped, reset, retired.
void discard_engine(CaptureState& h, bool voice_processing_wording) {
  auto engine = std::move(h.engine);
  // The converter may go before the tap because a failed start has not opened delivery_enabled,
  // and tap_block uses pcm only behind that flag.
  h.pcm.reset();
  if (!engine) return;
  // A failure to remove the tap is ignored so that the engine is still stopped and retired.
  try {
    engine->input_node().remove_tap(0);
  } catch (...) {
  }
  engine->stop();
  engine->reset();
  ov_engine_retire(std::move(engine), voice_processing_wording);
}

OVAudioCapture* ov_audio_capture_start_attempt(const char* name, bool echo, bool retry, std::uint8_t* result,
                                               ov_sample_fn callback, void* context);

// Captures from the named device or fails. Unlike the engine path it never falls back to the
// system default: device 0, or a device without a readable UID, ends with the unavailable error.
// On success the caller owns the returned handle; otherwise it is destroyed here.
OVAudioCapture* device_bound(const std::string& name, hal::ObjectID device, std::unique_ptr<OVAudioCapture> handle,
                             ov_sample_fn callback, void* context) {
  std::optional<std::string> uid;
  std::optional<av::CaptureDevice> capture_device;
  if (device != 0 && hal::get_string(device, {hal::sel::kDeviceUID}, uid) == hal::status::kOk && uid && !uid->empty())
    capture_device = av::CaptureDevice::with_uid(*uid);
  if (!capture_device) {
    const std::string text = "Selected microphone is unavailable: " + name;
    set_last_error(text);
    log("{}", text);
    return nullptr;
  }
  auto microphone = std::make_shared<OVDeviceMicrophone>(callback, context);
  std::optional<NativeError> error;
  bool started = false;
  try {
    started = microphone->start_device(*capture_device, error);
  } catch (const PlatformException& e) {
    error = NativeError{kMicrophoneDomain, -1, e.reason.empty() ? "Microphone start failed" : e.reason};
  }
  if (started) {
    handle->state->microphone = std::move(microphone);
    return handle.release();
  }
  const std::string text =
      error ? "Microphone capture failed: " + error->description : std::string("capture session did not start");
  set_last_error(text);
  log("device={} {}", name, text);
  // Needed after a partial start too, since the session's output may hold a delegate that keeps
  // the microphone alive.
  microphone->stop();
  return nullptr;
}

// Runs the capture through an engine with voice processing, pins the device only if voice
// processing could not be enabled, and checks the route before and after the start. Delivery opens
// only once those checks pass. Every failure retires the engine rather than destroying it
// directly.
OVAudioCapture* engine_path(const std::string& name, hal::ObjectID device, bool retry, std::uint8_t* result,
                            std::unique_ptr<OVAudioCapture> handle, ov_sample_fn callback, void* context) {
  CaptureState& h = *handle->state;
  auto engine = av::AudioEngine::create();
  auto& node = engine->input_node();
  std::string vp_error;
  bool voice_processing = node.set_voice_processing_enabled(true, vp_error);
  if (!voice_processing) {
    log("setVoiceProcessingEnabled failed ({}); continuing without AEC", vp_error);
  } else {
    log("voice processing (AEC) enabled");
    // A later failure in this attempt does not clear the flag, though a new attempt does, so it
    // has meaning only with a non-null capture.
    if (result) *result = 1;
    if (node.supports_ducking()) node.set_ducking({false, av::DuckingLevel::Min});
  }

  hal::ObjectID pinned = 0;
  if (voice_processing) {
    log("voice processing uses the system default input");
  } else if (device != 0) {
    if (const hal::Status st = node.set_current_device(device); st != hal::status::kOk)
      log("AudioUnitSetProperty(CurrentDevice) -> {}", st);
    // Recorded even when setting the device failed; the loops below compare against it and try
    // again.
    pinned = device;
  } else {
    log("device '{}' not found, using system default", name);
  }
  h.voice_processing = voice_processing;
  h.device_id = pinned;

  auto current = [&node] {
    hal::ObjectID id = 0;
    // A failed read becomes 0, which never equals a pinned device, so it counts as not pinned.
    if (node.current_device(id) != hal::status::kOk) id = 0;
    return id;
  };
  if (pinned != 0) {
    hal::ObjectID now = current();
    // At most three tries, about 0.15 s in all. Failing here is not final, because the check after
    // the start decides.
    for (int attempt = 1; now != pinned && attempt <= 3; ++attempt) {
      log("input unit is on device {}, not the pinned {}; re-pinning before start (attempt {})", now, pinned, attempt);
      sleep_s(0.05);
      node.set_current_device(pinned);
      now = current();
    }
    if (now != pinned) log("input unit still not on the pinned device before start; the check after the start decides");
  }

  const auto format = node.output_format(0);
  log("new engine, input node format {}", describe(format));
  // Written as a negated comparison so that a NaN rate is refused as well.
  if (!format || !(format->sample_rate > 0) || format->channels == 0) {
    t_settling = true;
    set_last_error("Microphone input format is not ready");
    log("bogus input format from inputNode");
    engine->stop();
    // Retired directly rather than through discard_engine, since h.engine is not set yet and there
    // is no tap.
    ov_engine_retire(std::move(engine), voice_processing);
    return nullptr;
  }

  h.pcm = std::make_unique<OVMicrophonePCM>();
  h.engine = engine;
  // A strong reference would form a cycle: the state owns the engine, the engine its tap, and the
  // tap the state.
  std::weak_ptr<CaptureState> weak = handle->state;
  try {
    node.install_tap(0, kTapFrames, [weak](const av::PcmBuffer& b) { tap_block(weak, b); });
  } catch (const PlatformException& e) {
    const std::string text = fmt::format("{}: {}", e.name, e.reason.empty() ? "audio route changed" : e.reason);
    // Only these two messages mark the route as settling and earn a rebuild; other tap failures
    // end the start at once.
    if (text.find("config change pending") != std::string::npos || text.find("format mismatch") != std::string::npos)
      t_settling = true;
    set_last_error(
        "Microphone format changed while opening capture. Wait for the device to connect, then start again. (" + text +
        ")");
    try {
      node.remove_tap(0);
    } catch (...) {
    }
    engine->stop();
    h.engine.reset();
    h.pcm.reset();
    ov_engine_retire(std::move(engine), true);
    return nullptr;
  }

  std::string start_error;
  if (!engine->start(start_error)) {
    log("engine startAndReturnError failed: {}", start_error);
    // Drops the local reference so that the graveyard ends up with the last one. Otherwise the
    // engine would stay alive through the nested attempts below, although their flush is meant to
    // release it first.
    engine.reset();
    discard_engine(h, voice_processing);
    if (retry) {
      log("retrying with voice processing after a pause");
      sleep_s(0.35);
      // retry is false in the nested call, so voice processing is tried at most twice here. If
      // that engine also fails to start, the nested call itself falls back to the device-bound
      // path; should that fail as well, control returns here and the fallback below tries it once
      // more.
      if (auto* again = ov_audio_capture_start_attempt(name.c_str(), true, false, result, callback, context))
        return again;
    }
    log("retrying capture without voice processing");
    sleep_s(0.35);
    return ov_audio_capture_start_attempt(name.c_str(), false, false, result, callback, context);
  }

  // Starting can move the input unit to another device, so the pin is verified again. Each try
  // stops the engine, pins, waits 0.1 s and restarts; a device that still differs after three
  // tries, or a failed restart, ends the attempt.
  if (pinned != 0) {
    hal::ObjectID now = current();
    bool restart_failed = false;
    for (int attempt = 1; now != pinned && attempt <= 3; ++attempt) {
      log("input unit runs on device {}, not the pinned {}; re-pinning (attempt {})", now, pinned, attempt);
      engine->stop();
      node.set_current_device(pinned);
      sleep_s(0.1);
      std::string restart_error;
      if (!engine->start(restart_error)) {
        log("restart after re-pin failed: {}", restart_error);
        restart_failed = true;
        break;
      }
      now = current();
    }
    if (now != pinned || restart_failed) {
      log("input unit would not stay on the pinned device {}; capture not started", pinned);
      engine.reset();
      discard_engine(h, voice_processing);
      return nullptr;
    }
  }

  // The route may have changed since the tap was installed. Only an unusable format ends the
  // attempt; a different but usable one passes.
  const auto after = node.output_format(0);
  if (!usable(after)) {
    log("input format changed under the tap ({} -> {}); capture not started", describe(format), describe(after));
    engine.reset();
    discard_engine(h, voice_processing);
    return nullptr;
  }

  log("running on input device {} (asked for {} '{}')", ov_describe_input_device(*engine), device, name);
  // Stored before the gate opens, because tap_block reads the callback only after seeing the flag
  // set. Buffers that arrive earlier are dropped.
  h.callback = callback;
  h.delivery_enabled.store(1);
  return handle.release();
}

// One complete attempt, also called again by engine_path for its fallbacks. Each call clears the
// last error and the echo flag, so both describe the latest attempt.
OVAudioCapture* ov_audio_capture_start_attempt(const char* name, bool echo, bool retry, std::uint8_t* result,
                                               ov_sample_fn callback, void* context) {
  clear_last_error();
  if (result) *result = 0;
  if (name == nullptr || callback == nullptr) return nullptr;
  const std::string requested(name);
  const hal::ObjectID device = find_input_device(requested);
  auto handle = std::make_unique<OVAudioCapture>();
  handle->state = std::make_shared<CaptureState>();
  handle->state->user_data = context;
  ov_engine_retirement_init();
  // Lets recently retired engines go before a new one is built. If the last was retired 0.2 s ago,
  // this blocks for about 0.3 s.
  ov_graveyard_flush_after(kStartFlushAge);
  if (!echo) return device_bound(requested, device, std::move(handle), callback, context);
  return engine_path(requested, device, retry, result, std::move(handle), callback, context);
}

}  // namespace
}  // namespace audio::native

using namespace audio::native;

// Makes up to three tries, but repeats only when the failed one set t_settling; an unavailable
// device, for example, fails at once. The returned handle must be given to ov_audio_capture_stop,
// which deletes it.
extern "C" OVAudioCapture* ov_audio_capture_start(const char* name, bool echo_cancellation, uint8_t* echo_active,
                                                  ov_sample_fn callback, void* context) {
  t_settling = false;
  OVAudioCapture* capture =
      ov_audio_capture_start_attempt(name, echo_cancellation, true, echo_active, callback, context);
  for (int attempt = 2; attempt <= 3 && capture == nullptr && t_settling; ++attempt) {
    log("route format is settling; rebuilding capture attempt={} reason={}", attempt, ov_audio_capture_last_error());
    sleep_s(0.15);
    // Cleared before each try so that an earlier failure cannot trigger another round.
    t_settling = false;
    capture = ov_audio_capture_start_attempt(name, echo_cancellation, true, echo_active, callback, context);
  }
  return capture;
}

// After this returns, the callback is no longer running and its context may be freed. It must not
// be called from the sample callback: it would wait for that same callback to finish. Null is
// accepted.
extern "C" void ov_audio_capture_stop(OVAudioCapture* capture) {
  if (capture == nullptr) return;
  CaptureState& h = *capture->state;
  if (h.microphone) {
    h.microphone->stop();
    h.microphone.reset();
  } else {
    // Closed before the count is polled below; tap_block relies on this order.
    h.delivery_enabled.store(0);
    auto engine = std::move(h.engine);
    if (engine) {
      engine->input_node().remove_tap(0);
      engine->stop();
      engine->reset();
    }
    // Wall-time polling: a manual clock that nobody advances must not hold a stop.
    while (h.in_flight.load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    h.callback = nullptr;
    h.user_data = nullptr;
    h.pcm.reset();
    // The engine is already stopped but is handed over instead of destroyed here, which delays its
    // release. A null engine is ignored.
    ov_engine_retire(std::move(engine), h.voice_processing);
  }
  delete capture;
}

// Blocks until every retired engine has been released, about 2 s after the latest stop, or returns
// quickly when none is waiting.
extern "C" void ov_audio_capture_wait_for_release(void) {
  ov_engine_retirement_init();
  ov_graveyard_flush_after(kWaitFlushAge);
}
