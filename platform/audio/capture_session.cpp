/*
 * Simulates a capture session by running an audio engine behind it. Starting installs a tap on the
 * engine's input node; each recorded buffer is copied into a sample buffer, possibly altered by an
 * injected fault, and queued to the delegates of the session's outputs. Session state sits behind
 * a shared pointer, so the tap and the global session list can refer to it weakly. Stopping first
 * closes the gate for new buffers, then tears down the engine and waits for a hand-off in
 * progress.
 */
#include "platform/audio/capture_session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "platform/audio/engine.hpp"
#include "platform/audio/system.hpp"
#include "platform/audio/world.hpp"

namespace platform::audio::av {

namespace {

// The capture output hands out shorter buffers than an engine tap.
constexpr std::uint32_t kBufferFrames = 1024;

std::optional<std::string> fault(std::string_view call) {
  World* w = World::current();
  return w ? w->take_call_fault(call) : std::nullopt;
}

}  // namespace

std::vector<CaptureDevice> CaptureDevice::audio_devices() {
  std::vector<CaptureDevice> out;
  World* w = World::current();
  if (!w) return out;
  for (hal::ObjectID id : w->devices()) {
    std::uint32_t hidden = 0;
    // Skips a device only when the property can be read and is nonzero; a device that fails to
    // answer is kept.
    if (hal::get_u32(id, {hal::sel::kHidden}, hidden) == hal::status::kOk && hidden != 0) continue;
    if (w->streams(id, hal::scope::kInput).empty()) continue;
    std::optional<std::string> uid, name;
    // A device without a usable UID is left out, since with_uid could not find it again. A missing
    // name merely becomes empty.
    if (hal::get_string(id, {hal::sel::kDeviceUID}, uid) != hal::status::kOk || !uid || uid->empty()) continue;
    hal::get_string(id, {hal::sel::kName}, name);
    out.push_back({id, *uid, name.value_or("")});
  }
  return out;
}

// Enumerates afresh on each call, so the answer reflects the devices present now.
std::optional<CaptureDevice> CaptureDevice::with_uid(const std::string& uid) {
  for (auto& d : audio_devices())
    if (d.uid == uid) return d;
  return std::nullopt;
}

std::shared_ptr<DeviceInput> DeviceInput::create(const CaptureDevice& device, std::string& error) {
  if (auto text = fault("capture.input")) {
    error = *text;
    return nullptr;
  }
  return std::make_shared<DeviceInput>(device);
}

// The frame count is stored apart from the samples and may disagree with them, which is how
// deliver fakes a huge count.
SampleBuffer::SampleBuffer(std::optional<FormatDescription> description, std::int64_t frames,
                           std::vector<std::vector<float>> channels, std::int32_t copy_status)
    : description_(description), frames_(frames), channels_(std::move(channels)), copy_status_(copy_status) {}

// Needs one list entry per channel, each large enough: 1024 frames take 4096 bytes. Entries are
// checked as they are reached, so a failure at a later channel leaves the earlier ones already
// copied.
std::int32_t SampleBuffer::copy_pcm_data(std::vector<AudioBuffer>& list) const {
  if (copy_status_ != 0) return copy_status_;
  if (list.size() < channels_.size()) return hal::status::kBadPropertySize;
  for (std::size_t c = 0; c < channels_.size(); ++c) {
    const std::size_t bytes = channels_[c].size() * sizeof(float);
    if (list[c].data == nullptr || list[c].bytes < bytes) return hal::status::kBadPropertySize;
    std::memcpy(list[c].data, channels_[c].data(), bytes);
  }
  return 0;
}

// Delegate and queue share one mutex so that deliver reads them as a matching pair.
struct AudioDataOutput::Shared {
  std::mutex m;
  SampleBufferDelegate delegate;
  std::shared_ptr<SerialQueue> queue;
};

AudioDataOutput::AudioDataOutput() : s_(std::make_shared<Shared>()) {}

void AudioDataOutput::set_delegate(SampleBufferDelegate delegate, std::shared_ptr<SerialQueue> queue) {
  std::lock_guard lock(s_->m);
  // Tests the delegate before the next line moves it away. Clearing the delegate also lets go of
  // the queue.
  s_->queue = delegate ? std::move(queue) : nullptr;
  s_->delegate = std::move(delegate);
}

void AudioDataOutput::set_settings(CommonFormat, bool) {}

struct CaptureSession::State {
  mutable std::mutex m;
  World* world = nullptr;
  std::uint64_t resource = 0;
  std::vector<std::shared_ptr<DeviceInput>> inputs;
  std::vector<std::shared_ptr<AudioDataOutput>> outputs;
  std::shared_ptr<AudioEngine> engine;
  bool running = false;
  std::map<ObserverToken, std::function<void(const std::string&)>> observers;
  ObserverToken next_token = 1;
  // Held while a recorded buffer is handed to the outputs, so a stop returns after it.
  std::mutex delivering;

  void deliver(const PcmBuffer& recorded);
};

namespace {
std::mutex g_sessions_m;
// Weak, so the list does not keep a session alive; post_capture_runtime_error walks it.
std::vector<std::weak_ptr<CaptureSession::State>> g_sessions;
}  // namespace

// Expects a non-interleaved Float32 buffer with its format present, as both are used unchecked.
// Takes delivering before m, and stop_running must not hold m while it waits for delivering.
void CaptureSession::State::deliver(const PcmBuffer& recorded) {
  std::lock_guard busy(delivering);
  const std::uint32_t channels = recorded.format()->channels;
  const std::uint32_t frames = recorded.frame_length();
  std::optional<FormatDescription> description = FormatDescription{recorded.format()->sample_rate, channels};
  std::int64_t count = frames;
  std::int32_t copy_status = 0;
  // The samples are copied because the queued delegates may run after the tap's buffer has been
  // reused.
  std::vector<std::vector<float>> data(channels);
  for (std::uint32_t c = 0; c < channels; ++c)
    data[c].assign(recorded.float_channel(c), recorded.float_channel(c) + frames);
  if (auto text = fault("capture.buffer")) {
    // The text has the form kind:status, as written by capture_faults::buffers. Parsing stops at
    // the colon, so 3:-50 yields kind 3, and the copy status case reads -50 from the rest.
    const int kind = std::stoi(*text);
    switch (static_cast<SampleFault>(kind)) {
      case SampleFault::NoFormat:
        description.reset();
        break;
      case SampleFault::HugeFrameCount:
        // 2147483648, one more than a signed 32-bit integer can hold; the sample data keeps its
        // real length.
        count = std::int64_t(1) << 31;
        break;
      case SampleFault::BadRate:
        description->sample_rate = 0;
        break;
      case SampleFault::NoChannels:
        description->channels = 0;
        break;
      case SampleFault::CopyStatus:
        copy_status = std::stoi(text->substr(text->find(':') + 1));
        break;
      case SampleFault::NeverDeliver:
        return;
    }
  }
  auto sample = std::make_shared<const SampleBuffer>(description, count, std::move(data), copy_status);
  std::vector<std::shared_ptr<AudioDataOutput>> outs;
  {
    std::lock_guard lock(m);
    // Drops a buffer that arrives after a stop. The outputs are copied so that m is free while
    // their own locks are taken.
    if (!running) return;
    outs = outputs;
  }
  for (auto& out : outs) {
    SampleBufferDelegate delegate;
    std::shared_ptr<SerialQueue> queue;
    {
      std::lock_guard lock(out->s_->m);
      delegate = out->s_->delegate;
      queue = out->s_->queue;
    }
    // The block owns a copy of the delegate and a share of the sample, so both outlive this call.
    // A stop waits for the queueing, not for the block, so a delegate may still run afterwards.
    if (delegate && queue) queue->async([delegate, sample] { delegate(*sample); });
  }
}

CaptureSession::CaptureSession() : s_(std::make_shared<State>()) {
  s_->world = World::current();
  if (s_->world) s_->resource = s_->world->open_resource(fmt::format("capture session {}", static_cast<void*>(this)));
  std::lock_guard lock(g_sessions_m);
  // Expired entries are removed whenever a session is created, which keeps the list from growing
  // without end.
  std::erase_if(g_sessions, [](const auto& s) { return s.expired(); });
  g_sessions.push_back(s_);
}

CaptureSession::~CaptureSession() {
  stop_running();
  // Closes the resource only while the world that opened it is still current; the stored pointer
  // may otherwise be stale.
  if (s_->world && World::current() == s_->world) s_->world->close_resource(s_->resource);
}

bool CaptureSession::can_add_input(const DeviceInput&) const { return !fault("capture.can_add_input"); }
bool CaptureSession::can_add_output(const AudioDataOutput&) const { return !fault("capture.can_add_output"); }
void CaptureSession::begin_configuration() {}
void CaptureSession::commit_configuration() {}

void CaptureSession::add_input(std::shared_ptr<DeviceInput> input) {
  std::lock_guard lock(s_->m);
  s_->inputs.push_back(std::move(input));
}

void CaptureSession::add_output(std::shared_ptr<AudioDataOutput> output) {
  std::lock_guard lock(s_->m);
  s_->outputs.push_back(std::move(output));
}

std::vector<std::shared_ptr<AudioDataOutput>> CaptureSession::outputs() const {
  std::lock_guard lock(s_->m);
  return s_->outputs;
}

// Apart from the injected exception, failures are silent: the session just stays stopped, so
// callers must ask is_running. Only the first input is used.
void CaptureSession::start_running() {
  if (auto text = fault("capture.start_throws")) throw PlatformException("CaptureStartException", *text);
  if (fault("capture.start_stopped")) return;
  std::shared_ptr<DeviceInput> input;
  {
    std::lock_guard lock(s_->m);
    if (s_->running || s_->inputs.empty()) return;
    input = s_->inputs.front();
  }
  auto engine = AudioEngine::make(false);
  if (engine->input_node().set_current_device(input->device().id) != hal::status::kOk) return;
  // A strong reference would form a cycle, with the state owning the engine, the engine its tap,
  // and the tap the state.
  std::weak_ptr<State> weak = s_;
  engine->input_node().install_tap(0, kBufferFrames, [weak](const PcmBuffer& b) {
    if (auto s = weak.lock()) s->deliver(b);
  });
  {
    std::lock_guard lock(s_->m);
    // Set before the engine starts, because deliver discards buffers while it is false and the
    // first ones may arrive during the start.
    s_->running = true;
  }
  std::string error;
  if (!engine->start(error)) {
    std::lock_guard lock(s_->m);
    s_->running = false;
    return;
  }
  std::lock_guard lock(s_->m);
  s_->engine = std::move(engine);
}

// May be called repeatedly: once the engine has been moved out, a later call finds none and
// returns.
void CaptureSession::stop_running() {
  std::shared_ptr<AudioEngine> engine;
  {
    std::lock_guard lock(s_->m);
    s_->running = false;
    // Moved out so that the engine is stopped without holding m, which a delivery in progress may
    // need in order to finish.
    engine = std::move(s_->engine);
  }
  if (!engine) return;
  engine->input_node().remove_tap(0);
  engine->stop();
  // Taking the lock once blocks until a delivery already under way has let go of it.
  std::lock_guard wait_out(s_->delivering);
}

bool CaptureSession::is_running() const {
  std::lock_guard lock(s_->m);
  return s_->running;
}

ObserverToken CaptureSession::observe_runtime_error(std::function<void(const std::string&)> observer) {
  std::lock_guard lock(s_->m);
  const ObserverToken t = s_->next_token++;
  s_->observers[t] = std::move(observer);
  return t;
}

void CaptureSession::remove_observer(ObserverToken token) {
  std::lock_guard lock(s_->m);
  s_->observers.erase(token);
}

// Collects the observers of running sessions under the locks and calls them after both are
// released, so an observer can stop its session or remove itself without deadlock. One removed in
// between may still be called this once.
void post_capture_runtime_error(const std::string& error) {
  std::vector<std::function<void(const std::string&)>> calls;
  {
    std::lock_guard lock(g_sessions_m);
    for (auto& weak : g_sessions) {
      if (auto s = weak.lock()) {
        std::lock_guard state(s->m);
        if (!s->running) continue;
        for (auto& [token, fn] : s->observers) calls.push_back(fn);
      }
    }
  }
  for (auto& fn : calls) fn(error);
}

namespace capture_faults {
void fail_input(World& world, std::string text, int times) {
  world.fail_call("capture.input", std::move(text), hal::kUnknownObject, times);
}
// The text stays empty because can_add_input looks only at whether a fault is present.
void refuse_input(World& world) { world.fail_call("capture.can_add_input", "", hal::kUnknownObject, 1); }
void refuse_output(World& world) { world.fail_call("capture.can_add_output", "", hal::kUnknownObject, 1); }
void start_throws(World& world, std::string reason) {
  world.fail_call("capture.start_throws", std::move(reason), hal::kUnknownObject, 1);
}
void start_stays_stopped(World& world) { world.fail_call("capture.start_stopped", "", hal::kUnknownObject, 1); }
// Packs kind and status into the text that deliver parses; the status matters only for
// SampleFault::CopyStatus.
void buffers(World& world, SampleFault fault, int buffers, std::int32_t status) {
  world.fail_call("capture.buffer", fmt::format("{}:{}", static_cast<int>(fault), status), hal::kUnknownObject,
                  buffers);
}
}  // namespace capture_faults

}  // namespace platform::audio::av
