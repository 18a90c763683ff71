#pragma once
// The platform's capture session, as the device-bound microphone capture uses it: capture devices,
// a device input, an audio-data output whose delegate receives sample buffers on a serial queue, and
// the session with its configuration transactions, start and runtime errors.
//
//   auto device = av::CaptureDevice::with_uid(uid);                 // nullopt: no such capture device
//   auto input = av::DeviceInput::create(*device, error);           // null with `error` on failure
//   auto output = std::make_shared<av::AudioDataOutput>();
//   output->set_delegate([](const av::SampleBuffer& b) { ... }, queue);
//   av::CaptureSession session;  // a world resource while it lives
//   session.begin_configuration(); session.add_input(input); session.add_output(output);
//   session.commit_configuration(); session.start_running();     // may throw PlatformException or leave the session
//   stopped
//
// A running session records its input's device through the world's IO and hands the output's
// delegate one sample buffer per 1024 frames, in the device's rate and channels as 32-bit float
// non-interleaved samples, on the delegate's queue. Until the user grants microphone access the
// buffers carry zeros; a start while nobody has decided shows the system's prompt.
//
// Faults, through the world (the helpers below write the rules):
//   "capture.input"            DeviceInput::create fails with the rule's text;
//   "capture.can_add_input" / "capture.can_add_output"   the session answers no;
//   "capture.start_throws"     start_running throws PlatformException{"CaptureStartException", text};
//   "capture.start_stopped"    start_running returns with the session not running;
//   "capture.buffer"           the next buffers carry a fault (SampleFault) instead of good data.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/av.hpp"
#include "platform/audio/dispatch.hpp"
#include "platform/audio/hal.hpp"

namespace platform::audio {
class World;
}

namespace platform::audio::av {

class AudioEngine;

struct CaptureDevice {
  hal::ObjectID id = hal::kUnknownObject;
  std::string uid;
  std::string localized_name;

  // Non-hidden devices with input streams and a UID, in the system's order.
  static std::vector<CaptureDevice> audio_devices();
  static std::optional<CaptureDevice> with_uid(const std::string& uid);
};

class DeviceInput {
 public:
  static std::shared_ptr<DeviceInput> create(const CaptureDevice& device, std::string& error);
  const CaptureDevice& device() const { return device_; }
  explicit DeviceInput(CaptureDevice device) : device_(std::move(device)) {}

 private:
  CaptureDevice device_;
};

// What a sample buffer's format description says; it may be unusable.
struct FormatDescription {
  double sample_rate = 48000;
  std::uint32_t channels = 1;
};

class SampleBuffer {
 public:
  std::optional<FormatDescription> format_description() const { return description_; }
  std::int64_t num_samples() const { return frames_; }
  // Copies the frames into `list` (Float32 non-interleaved: one buffer per channel, each of at least
  // frames x 4 bytes). 0 on success, else the platform's status.
  std::int32_t copy_pcm_data(std::vector<AudioBuffer>& list) const;

  SampleBuffer(std::optional<FormatDescription> description, std::int64_t frames,
               std::vector<std::vector<float>> channels, std::int32_t copy_status = 0);

 private:
  std::optional<FormatDescription> description_;
  std::int64_t frames_;
  std::vector<std::vector<float>> channels_;
  std::int32_t copy_status_;
};

using SampleBufferDelegate = std::function<void(const SampleBuffer&)>;

class AudioDataOutput {
 public:
  // The delegate runs on `queue`; a null delegate detaches it.
  void set_delegate(SampleBufferDelegate delegate, std::shared_ptr<SerialQueue> queue);
  // The settings asked for; buffers come as Float32 non-interleaved whatever they are.
  void set_settings(CommonFormat common, bool interleaved);

  struct Shared;
  AudioDataOutput();

 private:
  friend class CaptureSession;
  std::shared_ptr<Shared> s_;
};

using ObserverToken = std::uint64_t;

class CaptureSession {
 public:
  CaptureSession();
  ~CaptureSession();
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  bool can_add_input(const DeviceInput& input) const;
  bool can_add_output(const AudioDataOutput& output) const;
  void begin_configuration();
  void commit_configuration();
  void add_input(std::shared_ptr<DeviceInput> input);
  void add_output(std::shared_ptr<AudioDataOutput> output);
  std::vector<std::shared_ptr<AudioDataOutput>> outputs() const;

  void start_running();
  void stop_running();
  bool is_running() const;

  // Runtime errors are delivered on the posting thread.
  ObserverToken observe_runtime_error(std::function<void(const std::string& error)> observer);
  void remove_observer(ObserverToken token);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

enum class SampleFault { NoFormat, HugeFrameCount, BadRate, NoChannels, CopyStatus, NeverDeliver };

// Posts a runtime error to every running session.
void post_capture_runtime_error(const std::string& error);

namespace capture_faults {
void fail_input(World& world, std::string text, int times = 1);
void refuse_input(World& world);
void refuse_output(World& world);
void start_throws(World& world, std::string reason);
void start_stays_stopped(World& world);
// The next `buffers` buffers (or all with World::kPersistent) carry the fault; CopyStatus copies fail
// with `status`.
void buffers(World& world, SampleFault fault, int buffers, std::int32_t status = 0);
}  // namespace capture_faults

}  // namespace platform::audio::av
