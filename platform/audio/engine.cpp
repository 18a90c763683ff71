/*
 * Records an input device and hands a tap fixed-size buffers with separate channels. The world's
 * IO client calls EngineState::capture, which gathers frames in acc and swaps each full block into
 * a ring of slots; the engine's own thread copies a slot into a PcmBuffer and runs the tap with
 * the mutex released. InputNode and AudioEngine share one EngineState, and start() fixes the rate,
 * channel count and block size that both threads then use. Changing the device or voice processing
 * while the engine runs does not alter the recording until the next start.
 */
#include "platform/audio/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/audio/system.hpp"
#include "platform/audio/world.hpp"

namespace platform::audio::av {

namespace {

constexpr std::uint32_t kDefaultTapFrames = 4096;
// Recorded buffers waiting for the engine thread; a slow tap loses the newest, as a real one does.
constexpr std::size_t kSlots = 8;

// Asks the current world for a fault rule on this call. Without a world there is no fault, and
// callers take their normal path.
std::optional<std::string> fault(std::string_view call) {
  World* w = World::current();
  return w ? w->take_call_fault(call) : std::nullopt;
}

// Counts the channels of the first input stream only, so two stereo streams give 2. The result 0
// means no input stream or a failed query, and callers treat it as unusable.
std::uint32_t input_channels(hal::ObjectID device) {
  std::vector<hal::ObjectID> streams;
  if (hal::get_list(device, {hal::sel::kStreams, hal::scope::kInput}, streams) != hal::status::kOk || streams.empty())
    return 0;
  hal::StreamFormat f;
  if (hal::get_format(streams.front(), {hal::sel::kStreamFormat}, f) != hal::status::kOk) return 0;
  return f.channels_per_frame;
}

hal::ObjectID default_input() {
  hal::ObjectID id = hal::kUnknownObject;
  std::uint32_t v = 0;
  if (hal::get_u32(hal::kSystemObject, {hal::sel::kDefaultInput}, v) == hal::status::kOk) id = v;
  return id;
}

}  // namespace

// Shared by the engine, its node and its thread. The mutex guards the slots, flags and settings;
// acc and acc_frames are filled without it, so start() resets them before the IO client is added
// and stop() after it is removed.
struct EngineState {
  std::mutex m;
  std::condition_variable cv;
  World* world = nullptr;
  std::uint64_t resource = 0;

  bool voice_processing = false;
  std::optional<DuckingConfiguration> ducking;
  hal::ObjectID device = hal::kUnknownObject;  // set on the unit; 0: the default input
  TapBlock tap;
  bool running = false;
  // While set, filled slots are discarded without reaching the tap; reset() or the next start()
  // clears it.
  bool config_changed = false;
  IOClientId client = 0;
  double rate = 0;
  std::uint32_t channels = 0;  // what the tap gets
  std::uint32_t tap_frames = kDefaultTapFrames;
  bool counted = true;

  // Filled by the IO thread only.
  std::vector<float> acc;
  std::uint32_t acc_frames = 0;

  std::array<std::vector<float>, kSlots> slots;
  // Tells a full ring from an empty one, since write equals read in both cases.
  std::array<bool, kSlots> full{};
  std::size_t write = 0, read = 0;
  // Set while the tap runs unlocked. Its slot is already free by then, so without this flag
  // idle_locked() would report idle too early.
  bool in_tap = false;
  bool quit = false;
  std::thread thread;

  // The device the unit records from when started.
  hal::ObjectID unit_device() const { return voice_processing || device == 0 ? default_input() : device; }
  bool idle_locked() const {
    return !in_tap && std::none_of(full.begin(), full.end(), [](bool f) { return f; });
  }
  void drop_pending_locked() {
    full.fill(false);
    read = write = 0;
    acc_frames = 0;
  }
  void thread_main();
  void capture(const float* block, std::uint32_t frames, std::uint32_t device_channels);
};

namespace {

std::mutex g_registry;
std::vector<std::weak_ptr<EngineState>> g_engines;
std::atomic<int> g_alive{0};

}  // namespace

void EngineState::capture(const float* block, std::uint32_t frames, std::uint32_t device_channels) {
  if (device_channels == 0) return;
  for (std::uint32_t f = 0; f < frames; ++f) {
    // Turns interleaved device frames into one run per channel: with 4096 tap frames, frame 10 of
    // channel 1 lands at 4096 + 10 = 4106. If the device block has fewer channels than the tap,
    // its last channel is repeated.
    for (std::uint32_t c = 0; c < channels; ++c)
      acc[std::size_t(c) * tap_frames + acc_frames] =
          block[std::size_t(f) * device_channels + std::min(c, device_channels - 1)];
    if (++acc_frames < tap_frames) continue;
    acc_frames = 0;
    {
      std::lock_guard lock(m);
      // If the slot is still full, acc is kept and overwritten from frame 0, which drops this
      // block. Otherwise the swap passes the samples on without copying under the lock; it relies
      // on start() giving acc and the slots equal sizes.
      if (!full[write]) {
        std::swap(slots[write], acc);
        full[write] = true;
        write = (write + 1) % kSlots;
      }
    }
    cv.notify_all();
  }
}

void EngineState::thread_main() {
  std::unique_lock lock(m);
  for (;;) {
    cv.wait(lock, [&] { return quit || full[read]; });
    if (quit) return;
    const std::size_t slot = read;
    // The tap is copied under the lock, so remove_tap() cannot destroy it during the call. An
    // empty copy still consumes the slot, which keeps the ring moving when no tap is set.
    TapBlock block = running && !config_changed ? tap : TapBlock{};
    std::shared_ptr<PcmBuffer> buffer;
    if (block) {
      buffer = std::make_shared<PcmBuffer>(Format::standard(rate, channels), tap_frames);
      // Until the user grants access the system records silence.
      const bool granted =
          world && World::current() == world && world->privacy().microphone_status() == mic_status::kAuthorized;
      for (std::uint32_t c = 0; c < channels; ++c) {
        float* to = buffer->float_channel(c);
        if (granted)
          std::copy_n(slots[slot].data() + std::size_t(c) * tap_frames, tap_frames, to);
        else
          std::fill_n(to, tap_frames, 0.0f);
      }
      buffer->set_frame_length(tap_frames);
      in_tap = true;
    }
    // The samples are already copied, so the slot can be refilled while the tap runs. Both ring
    // updates happen before unlocking because stop() may reset the ring during the tap.
    full[slot] = false;
    read = (read + 1) % kSlots;
    if (block) {
      lock.unlock();
      block(*buffer);
      // Releases the tap's captures before relocking, since they may own the engine, whose
      // destructor locks this mutex.
      block = nullptr;
      lock.lock();
      in_tap = false;
    }
    cv.notify_all();
  }
}

bool InputNode::set_voice_processing_enabled(bool enabled, std::string& error) {
  if (enabled) {
    // Only enabling can fail, and a failure leaves the previous setting in place.
    if (auto text = fault("engine.voice_processing")) {
      error = *text;
      return false;
    }
  }
  std::lock_guard lock(s_->m);
  s_->voice_processing = enabled;
  return true;
}

bool InputNode::voice_processing_enabled() const {
  std::lock_guard lock(s_->m);
  return s_->voice_processing;
}

bool InputNode::supports_ducking() const {
  // A persistent rule: taking it leaves it in place.
  return !fault("engine.no_ducking");
}

void InputNode::set_ducking(const DuckingConfiguration& configuration) {
  std::lock_guard lock(s_->m);
  s_->ducking = configuration;
}

std::optional<DuckingConfiguration> InputNode::ducking() const {
  std::lock_guard lock(s_->m);
  return s_->ducking;
}

hal::Status InputNode::current_device(hal::ObjectID& out) const {
  if (auto text = fault("engine.current_device")) {
    out = static_cast<hal::ObjectID>(std::stoul(*text));
    return hal::status::kOk;
  }
  hal::ObjectID set;
  {
    std::lock_guard lock(s_->m);
    // Voice processing hides the chosen device without forgetting it: with device 42 set, this
    // reports the default input until voice processing is turned off, then 42 again.
    set = s_->voice_processing ? hal::kUnknownObject : s_->device;
  }
  out = set != hal::kUnknownObject ? set : default_input();
  return hal::status::kOk;
}

hal::Status InputNode::set_current_device(hal::ObjectID device) {
  World* w = World::current();
  if (!w) return hal::status::kNotRunning;
  if (!w->exists(device) || w->streams(device, hal::scope::kInput).empty()) return hal::status::kBadDevice;
  std::lock_guard lock(s_->m);
  s_->device = device;
  return hal::status::kOk;
}

std::optional<Format> InputNode::output_format(std::uint32_t) const {
  if (fault("engine.format")) return Format{CommonFormat::Float32, 0, 0, false};
  hal::ObjectID device;
  bool vp;
  {
    std::lock_guard lock(s_->m);
    device = s_->unit_device();
    vp = s_->voice_processing;
  }
  if (device == hal::kUnknownObject) return std::nullopt;
  double rate = 0;
  if (hal::get_f64(device, {hal::sel::kNominalSampleRate}, rate) != hal::status::kOk) return std::nullopt;
  const std::uint32_t channels = input_channels(device);
  if (channels == 0) return std::nullopt;
  return Format::standard(rate, vp ? 1 : channels);
}

void InputNode::install_tap(std::uint32_t, std::uint32_t frames, TapBlock block) {
  if (auto text = fault("engine.tap")) {
    // The rule's text is the exception name, a newline and the reason; without a newline the whole
    // text is the name.
    const auto nl = text->find('\n');
    throw PlatformException(text->substr(0, nl), nl == std::string::npos ? "" : text->substr(nl + 1));
  }
  std::lock_guard lock(s_->m);
  if (s_->tap) throw PlatformException("EngineTapInUse", "a tap is already installed on this bus");
  s_->tap = std::move(block);
  // start() sizes acc and the slots from tap_frames, so a tap installed while running gets the
  // current size; a larger one would index past the buffers. Zero also keeps the current size.
  if (!s_->running && frames > 0) s_->tap_frames = frames;
}

void InputNode::remove_tap(std::uint32_t) {
  // Declared before the lock so that it is destroyed after it: the tap's captures are released
  // with the mutex free.
  TapBlock gone;
  std::lock_guard lock(s_->m);
  gone.swap(s_->tap);
}

AudioEngine::AudioEngine() : s_(std::make_shared<EngineState>()), node_(s_) {}

std::shared_ptr<AudioEngine> AudioEngine::create() { return make(true); }

// An uncounted engine opens no world resource and does not show in engines_alive(), but it still
// receives configuration changes.
std::shared_ptr<AudioEngine> AudioEngine::make(bool counted) {
  std::shared_ptr<AudioEngine> engine(new AudioEngine());
  auto& s = *engine->s_;
  s.world = World::current();
  s.counted = counted;
  if (s.world && counted)
    s.resource = s.world->open_resource(fmt::format("audio engine {}", static_cast<void*>(engine.get())));
  s.thread = std::thread([state = engine->s_] { state->thread_main(); });
  {
    std::lock_guard lock(g_registry);
    std::erase_if(g_engines, [](const auto& e) { return e.expired(); });
    g_engines.push_back(engine->s_);
  }
  if (counted) ++g_alive;
  return engine;
}

AudioEngine::~AudioEngine() {
  stop();
  {
    std::lock_guard lock(s_->m);
    s_->quit = true;
    s_->tap = nullptr;
  }
  s_->cv.notify_all();
  // The last reference can be dropped from inside a tap, where joining would mean the thread
  // waiting for itself. The thread's own reference keeps the state alive until it returns.
  if (s_->thread.get_id() == std::this_thread::get_id())
    s_->thread.detach();
  else
    s_->thread.join();
  if (s_->counted) {
    if (s_->world && World::current() == s_->world) s_->world->close_resource(s_->resource);
    --g_alive;
  }
}

bool AudioEngine::start(std::string& error) {
  if (auto text = fault("engine.start")) {
    error = *text;
    return false;
  }
  World* w = World::current();
  if (!w) {
    error = "no audio system";
    return false;
  }
  std::unique_lock lock(s_->m);
  if (s_->running) return true;
  const hal::ObjectID device = s_->unit_device();
  // The device is queried without the mutex held, and the results are stored after it is taken
  // again.
  lock.unlock();
  double rate = 0;
  const std::uint32_t device_channels = device ? input_channels(device) : 0;
  if (device == hal::kUnknownObject || device_channels == 0 ||
      hal::get_f64(device, {hal::sel::kNominalSampleRate}, rate) != hal::status::kOk || !(rate > 0)) {
    error = "the engine has no usable input device";
    return false;
  }
  lock.lock();
  s_->rate = rate;
  s_->channels = s_->voice_processing ? 1 : device_channels;
  s_->acc.assign(std::size_t(s_->channels) * s_->tap_frames, 0.0f);
  for (auto& slot : s_->slots) slot.assign(s_->acc.size(), 0.0f);
  s_->drop_pending_locked();
  s_->config_changed = false;
  // Set before the IO client exists, because the engine thread discards slots filled while running
  // is false.
  s_->running = true;
  lock.unlock();
  InputClient client;
  client.capture = [state = s_.get()](const float* block, std::uint32_t frames, std::uint32_t channels) {
    state->capture(block, frames, channels);
  };
  client.label = "audio engine input";
  // Recording while the user has not decided shows the system's prompt.
  if (w->privacy().microphone_status() == mic_status::kNotDetermined)
    w->privacy().request_microphone_access([](bool) {});
  try {
    const IOClientId id = w->add_input_client(device, std::move(client));
    lock.lock();
    s_->client = id;
  } catch (const std::exception& e) {
    lock.lock();
    // Undoes the early flag so that a later start() tries again instead of returning true at once.
    s_->running = false;
    error = e.what();
    return false;
  }
  return true;
}

// Clears running first, so no further slot reaches the tap and a second call returns early. The
// client is removed with the mutex free because capture() needs that mutex to finish. A tap
// already in progress is not waited for, which lets a tap call this itself.
void AudioEngine::stop() {
  IOClientId client;
  {
    std::lock_guard lock(s_->m);
    if (!s_->running) return;
    s_->running = false;
    client = s_->client;
    s_->client = 0;
  }
  // The IO client is gone once this returns, so no recording reaches the slots afterwards.
  if (World* w = World::current(); w && w == s_->world && client) w->remove_io_client(client);
  std::lock_guard lock(s_->m);
  s_->drop_pending_locked();
  s_->cv.notify_all();
}

void AudioEngine::reset() {
  std::lock_guard lock(s_->m);
  // Lets buffers reach the tap again without touching running or the IO client.
  s_->config_changed = false;
}

bool AudioEngine::running() const {
  std::lock_guard lock(s_->m);
  return s_->running;
}

int engines_alive() noexcept { return g_alive.load(); }

void post_configuration_change() {
  std::lock_guard reg(g_registry);
  for (auto& weak : g_engines) {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->m);
      if (s->running) s->config_changed = true;
    }
  }
}

// Polls in wall time until no engine has a full slot or a tap in progress. Frames still gathering
// in acc do not count: 1000 of 4096 frames leave an engine idle. The scan comes before the
// deadline check, so a zero limit still looks once.
bool await_engine_taps(std::chrono::milliseconds wall_limit) {
  const auto deadline = std::chrono::steady_clock::now() + wall_limit;
  for (;;) {
    bool idle = true;
    {
      std::lock_guard reg(g_registry);
      for (auto& weak : g_engines) {
        if (auto s = weak.lock()) {
          std::lock_guard lock(s->m);
          if (!s->idle_locked()) idle = false;
        }
      }
    }
    if (idle) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

namespace engine_faults {
void refuse_voice_processing(World& world, std::string text, int times) {
  world.fail_call("engine.voice_processing", std::move(text), hal::kUnknownObject, times);
}
void no_ducking(World& world) { world.fail_call("engine.no_ducking", "", hal::kUnknownObject, World::kPersistent); }
void drift(World& world, hal::ObjectID other, int reads) {
  // The ID travels as decimal text, which current_device() parses back: 57 becomes "57" and then
  // 57 again.
  world.fail_call("engine.current_device", std::to_string(other), hal::kUnknownObject, reads);
}
void bad_format(World& world, int reads) { world.fail_call("engine.format", "", hal::kUnknownObject, reads); }
void tap_throws(World& world, const std::string& name, const std::string& reason, int times) {
  world.fail_call("engine.tap", name + "\n" + reason, hal::kUnknownObject, times);
}
void fail_start(World& world, std::string text, int times) {
  world.fail_call("engine.start", std::move(text), hal::kUnknownObject, times);
}
}  // namespace engine_faults

}  // namespace platform::audio::av
