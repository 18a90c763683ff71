#pragma once
// The platform's audio engine with its input node, as the microphone capture uses it: voice
// processing, the input unit's current device, the input format of bus 0, a tap and start/stop.
//
//   auto engine = av::AudioEngine::create();
//   std::string error;
//   engine->input_node().set_voice_processing_enabled(true, error);
//   engine->input_node().install_tap(0, 4096, [](const av::PcmBuffer& b) { ... });  // may throw
//   engine->start(error);
//   ...
//   engine->input_node().remove_tap(0);
//   engine->stop();
//
// A running engine records from its input unit's device (the default input with voice processing
// or when nothing was set, else the device set) through the world's IO: mono with voice processing,
// otherwise the device's channels. Every 4096 frames (the tap's size) go to the tap as one Float32 non-interleaved
// buffer, on the engine's own thread (never under the real-time mark). `remove_tap` and `stop` do not
// wait for a tap block that is running: whoever stops an engine must make sure its own block has
// finished. An engine is a world resource from `create` until its last reference goes, so the
// teardown audit names an engine nobody released. Until the user grants microphone access the
// buffers carry zeros; a start while nobody has decided shows the system's prompt.
//
// Faults, through the world (the helpers below write the rules):
//   "engine.voice_processing"  set_voice_processing_enabled(true) refuses with the rule's text;
//   "engine.no_ducking"        the input node does not support ducking configuration;
//   "engine.current_device"    reads of the current device answer the device in the text (drift);
//   "engine.format"            the output format of bus 0 is unusable for that read;
//   "engine.tap"               install_tap throws PlatformException{name, reason} ("name\nreason");
//   "engine.start"             start fails with the rule's text.
// `post_configuration_change()` makes every running engine deliver nothing until it is started again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio/av.hpp"
#include "platform/audio/hal.hpp"

namespace platform::audio {
class World;
}

namespace platform::audio::av {

class CaptureSession;

enum class DuckingLevel { Default, Min, Mid, Max };

struct DuckingConfiguration {
  bool advanced_ducking = false;
  DuckingLevel level = DuckingLevel::Default;
  bool operator==(const DuckingConfiguration&) const = default;
};

using TapBlock = std::function<void(const PcmBuffer& buffer)>;

struct EngineState;

class InputNode {
 public:
  // False with `error` filled when the platform refuses.
  bool set_voice_processing_enabled(bool enabled, std::string& error);
  bool voice_processing_enabled() const;

  bool supports_ducking() const;
  void set_ducking(const DuckingConfiguration& configuration);
  std::optional<DuckingConfiguration> ducking() const;  // nullopt: never configured

  // The input unit's current device. Reading answers the device set, else the default input.
  hal::Status current_device(hal::ObjectID& out) const;
  // kBadDevice for a device that does not exist or has no input streams.
  hal::Status set_current_device(hal::ObjectID device);

  // The node's output format of `bus`: the device's rate, mono with voice processing, else the
  // device's input channels. Nullopt when there is no device to read.
  std::optional<Format> output_format(std::uint32_t bus) const;

  // Throws PlatformException when the world says so, and when a tap is already installed.
  void install_tap(std::uint32_t bus, std::uint32_t frames, TapBlock block);
  void remove_tap(std::uint32_t bus);

 private:
  friend class AudioEngine;
  explicit InputNode(std::shared_ptr<EngineState> state) : s_(std::move(state)) {}
  std::shared_ptr<EngineState> s_;
};

class AudioEngine {
 public:
  static std::shared_ptr<AudioEngine> create();
  ~AudioEngine();
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  InputNode& input_node() { return node_; }

  // False with `error` filled when the engine will not start.
  bool start(std::string& error);
  void stop();
  void reset();
  bool running() const;

 private:
  friend class CaptureSession;
  AudioEngine();
  // Uncounted engines carry a capture session's recording; the session is the resource.
  static std::shared_ptr<AudioEngine> make(bool counted);
  std::shared_ptr<EngineState> s_;
  InputNode node_;
};

// Engines created and not yet released.
int engines_alive() noexcept;
// Every running engine stops delivering until it is stopped and started again.
void post_configuration_change();
// Waits (in wall time, at most `wall_limit`) until no engine holds a recorded buffer its tap has
// not yet been given, nor runs its tap. With World::await_io this makes deliveries deterministic.
bool await_engine_taps(std::chrono::milliseconds wall_limit = std::chrono::seconds(5));

namespace engine_faults {
void refuse_voice_processing(World& world, std::string text, int times = -1);
void no_ducking(World& world);
// The next `reads` reads of any input unit's current device answer `other`.
void drift(World& world, hal::ObjectID other, int reads);
void bad_format(World& world, int reads);
void tap_throws(World& world, const std::string& name, const std::string& reason, int times = 1);
void fail_start(World& world, std::string text, int times);
}  // namespace engine_faults

}  // namespace platform::audio::av
