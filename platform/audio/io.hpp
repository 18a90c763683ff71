#pragma once
// IO of the simulated audio system: devices that run cycles for their clients.
//
// A device runs IO while it has a client (an output-library stream, a recorder, later engines and IO
// procedures). Each cycle covers the device's buffer size in frames (512 unless set). In threaded
// mode every running device has one IO thread that the clock wakes when a cycle falls due, so a
// manual advance of N periods runs exactly N cycles; in stepped mode a test runs cycles on its own
// thread with World::step_io.
//
// Per cycle a device's output is the sum of its output clients' blocks (integer blocks converted to
// float); its input is its source plus its echo couplings (another device's output, one cycle later,
// times a gain). A loopback device hears its own output. A device published by a hosted plug-in
// plays its output through the plug-in and hears what the plug-in gives back (see DeviceIO).
//
// Client callbacks run under the real-time mark (realtime.hpp): they must not allocate, lock or log.
// They must not call back into the world's IO either. Unplugging a device ends its IO and reports an
// error to each of its clients, outside the mark.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::audio {

enum class IOMode { Threaded, Stepped };

// What an output client writes: the sample type of its blocks.
enum class SampleType { F32, I16, U16 };

// What a device's input hears by itself: a function of the sample index (frames since the device's IO
// started) and the channel only, so captured content is the same whatever the thread timing.
class Source {
 public:
  Source() = default;  // silence
  static Source sine(double frequency, float amplitude = 0.5f);
  static Source constant(float value);
  // Plays the samples once, then silence. One list per channel (the last list serves further channels).
  static Source samples(std::vector<std::vector<float>> channels);
  // A WAV file (read with libsndfile), resampled to the device's rate when the device gets it.
  // Throws std::runtime_error naming the file when it cannot be read.
  static Source wav(const std::filesystem::path& file);

  // The same source with recorded data resampled to `rate` (a no-op for generated sources).
  Source at_rate(double rate) const;
  float sample(std::int64_t index, std::uint32_t channel, double rate) const noexcept;

 private:
  enum class Kind { Silence, Sine, Constant, Samples };
  Kind kind_ = Kind::Silence;
  double frequency_ = 0;
  float value_ = 0;
  std::shared_ptr<const std::vector<std::vector<float>>> data_;
  double data_rate_ = 0;  // 0: already at the device's rate
};

// What a device emitted, or what a client heard from an input.
struct Recording {
  double rate = 0;
  std::uint32_t channels = 0;
  std::vector<std::vector<float>> samples;  // per channel
  // Per channel, the sum of the integer clients' own values before conversion (empty when no
  // integer client played), so integer streams can be checked exactly.
  std::vector<std::vector<std::int32_t>> exact;
  std::size_t frames() const { return samples.empty() ? 0 : samples.front().size(); }
};

using IOClientId = std::uint64_t;

struct OutputClient {
  SampleType type = SampleType::F32;
  std::uint32_t channels = 2;
  // Fills `frames` x channels interleaved values of `type` at `block`. Real-time.
  std::function<void(void* block, std::uint32_t frames)> render;
  // The device's IO ended under the client (unplugged). Not real-time.
  std::function<void(const std::string& error)> on_error;
  std::string label;    // how the audit names the client when it is left open
  bool started = true;  // a paused client contributes nothing until World::start_io_client
};

struct InputClient {
  // `frames` x channels interleaved floats of the device's input. Real-time.
  std::function<void(const float* block, std::uint32_t frames, std::uint32_t channels)> capture;
  std::function<void(const std::string& error)> on_error;
  std::string label;
};

// The text clients receive when their device goes away.
inline constexpr const char* kDeviceGoneText = "the device is no longer available";

// Writes a recording as a 32-bit float WAV file; throws std::runtime_error on failure.
void write_wav(const std::filesystem::path& file, const Recording& recording);

}  // namespace platform::audio
