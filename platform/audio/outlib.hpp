#pragma once
// The cross-platform audio output library, as the simulated audio system offers it: the host's
// output devices, their names and default output configurations, and output streams with a data
// callback (run on the device's IO thread, under the real-time mark) and an error callback.
//
//   for (auto& d : outlib::output_devices()) if (d.name() == "Speakers") ...
//   auto cfg = device.default_output_config();           // rate, channels, sample format
//   auto stream = device.build_output_stream<std::int16_t>(cfg.config(), on_data, on_error);
//   stream.play();                                        // destroying the stream stops it
//
// A device's sample format comes from its output stream's format: float, signed or unsigned
// integer of its bit depth. Every step can be made to fail with its own text (fail()); a device
// whose name is null, unreadable or not UTF-8 has no name.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/hal.hpp"
#include "platform/audio/io.hpp"

namespace platform::audio {
class World;
}

namespace platform::audio::outlib {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "i16", "f32", ...
std::string_view to_text(SampleFormat format) noexcept;

// Every failure of the library; what() is its text.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct StreamConfig {
  std::uint16_t channels = 2;
  std::uint32_t sample_rate = 48000;
  std::optional<std::uint32_t> buffer_frames;  // nullopt: the device's default buffer size
};

struct SupportedStreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat sample_format = SampleFormat::F32;
  StreamConfig config() const { return {channels, sample_rate, std::nullopt}; }
};

using ErrorCallback = std::function<void(const Error&)>;
template <class T>
using DataCallback = std::function<void(std::span<T> interleaved)>;

// The steps that fail() can fail.
enum class Step { OutputDevices, DeviceName, DefaultOutputConfig, BuildOutputStream, Play };

// Makes `step` fail with `text` in the installed world (on one device, or any), `times` times or
// always (World::kPersistent).
void fail(World& world, Step step, std::string text, hal::ObjectID device = hal::kUnknownObject, int times = -1);

// A running (or built, not yet playing) output stream. Destroying it stops it, waiting out a render
// in progress, so the data callback never runs after the destructor returns.
class Stream {
 public:
  Stream(Stream&& other) noexcept;
  Stream& operator=(Stream&& other) noexcept;
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  void play();

 private:
  friend class Device;
  Stream(World* world, hal::ObjectID device, IOClientId client) : world_(world), device_(device), client_(client) {}
  void close() noexcept;
  World* world_ = nullptr;
  hal::ObjectID device_ = hal::kUnknownObject;
  IOClientId client_ = 0;
};

class Device {
 public:
  explicit Device(hal::ObjectID id) : id_(id) {}
  hal::ObjectID id() const { return id_; }

  std::string name() const;
  SupportedStreamConfig default_output_config() const;

  // Instantiated for float, std::int16_t and std::uint16_t.
  template <class T>
  Stream build_output_stream(const StreamConfig& config, DataCallback<T> data, ErrorCallback error) const;

 private:
  Stream build(const StreamConfig& config, SampleType type, std::function<void(void*, std::uint32_t)> render,
               ErrorCallback error) const;
  hal::ObjectID id_;
};

// The default host's devices that support output, in the system's order.
std::vector<Device> output_devices();

}  // namespace platform::audio::outlib
