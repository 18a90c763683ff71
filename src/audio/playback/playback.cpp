/*
 * Opens an output device by exact name and keeps it fed from rings, turning queued floats into the
 * device's own sample type. open builds the rings and one shared state, then starts a stream whose
 * callback keeps that state alive and fills each buffer through render. The writing ends wait in
 * the PlaybackStream until the take methods hand them out. With a voice ring present, the mode
 * cell decides frame by frame between voice and speech; without one, speech is copied in blocks.
 */
#include "audio/playback/playback.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include <fmt/format.h>

#include "diagnostics/log.hpp"
#include "error/ov_error.hpp"

namespace audio::playback {

namespace outlib = platform::audio::outlib;
using pipeline::orchestrator::MicMode;

namespace {

// Kept internal so the render loops inline them (the exported functions could be interposed).
inline std::int16_t i16_of(float value) noexcept {
  // Clamped while still a float: converting NaN or an out-of-range float to an integer is undefined.
  // Written as selects rather than branches so a block of them vectorises.
  const float v = (value == value ? value : 0.0f) * 32768.0f;
  // The clamp matters at the top: 1.0 scales to 32768, one past the largest int16, and becomes
  // 32767, while -1.0 gives -32768 exactly.
  return static_cast<std::int16_t>(std::min(std::max(v, -32768.0f), 32767.0f));
}

// Shifts the signed range up: -32768 becomes 0, silence becomes 32768 and 32767 becomes 65535. The
// sum is done in int, so it cannot overflow.
inline std::uint16_t u16_of(float value) noexcept { return static_cast<std::uint16_t>(i16_of(value) + 32768); }

template <class T>
inline T sample_of(float v) noexcept {
  if constexpr (std::is_same_v<T, float>)
    return v;
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return i16_of(v);
  else
    return u16_of(v);
}

template <class T>
inline T* put(T* out, std::size_t channels, float v) noexcept {
  const T s = sample_of<T>(v);
  for (std::size_t c = 0; c < channels; ++c) *out++ = s;
  return out;
}

template <class T>
inline T* put_stereo(T* out, std::span<const float> values) noexcept {
  const float* in = values.data();
  const std::size_t n = values.size();
  for (std::size_t i = 0; i < n; ++i) {
    const T s = sample_of<T>(in[i]);
    out[2 * i] = s;
    out[2 * i + 1] = s;
  }
  return out + 2 * n;
}

// The next value of a ring, read in place (one value at a time in the per-frame path).
template <class V>
inline bool next(rt::RingConsumer<V>& ring, V& out) noexcept {
  auto [a, b] = ring.read_slices(1);
  // With an empty ring, out keeps its old value, which lets the caller preset silence and ignore
  // the result.
  if (a.empty()) return false;
  out = a[0];
  ring.release(1);
  return true;
}

template <class T>
void render_any(RenderState& st, std::span<T> out) noexcept {
  const std::size_t channels = std::max<std::size_t>(st.channels, 1);
  const std::size_t frames = out.size() / channels;
  // Read once per block. A hold leaves speech queued instead of consuming it, and has no effect on
  // voice.
  const bool held = st.hold && st.hold->load();

  if (!st.original) {
    // No voice to choose between: the speech is read in one go.
    T* o = out.data();
    std::size_t taken = 0;
    if (!held) {
      // Two slices, because the queued samples may wrap past the end of the ring; the second
      // continues the first.
      auto [a, b] = st.speech.read_slices(frames);
      if (channels == 2) {
        // The common stereo case gets a loop the compiler can vectorise.
        o = put_stereo(o, a);
        o = put_stereo(o, b);
      } else {
        for (float v : a) o = put(o, channels, v);
        for (float v : b) o = put(o, channels, v);
      }
      taken = a.size() + b.size();
      st.speech.release(taken);
    }
    // On a hold or underrun the rest is silence in the device's type, 32768 for uint16. For
    // example, 480 stereo frames with 300 samples queued get 600 values of speech and 360 of
    // silence.
    std::fill(o, out.data() + out.size(), sample_of<T>(0.0f));
    return;
  }

  auto& voice = *st.original;
  const auto& control = *st.control;
  const bool original_mode = control.mode->load(std::memory_order_acquire) == MicMode::Original;
  // Original keeps at most half a second of voice, so it lags the user by no more than that.
  const std::size_t limit = original_mode ? st.sample_rate / 2 : 0;
  // At 48,000 Hz the limit is 24,000: with 30,000 queued, the oldest 6,000 are dropped. In other
  // modes the limit is 0, so the queued voice is thrown away.
  if (const auto queued = voice.available(); queued > limit) voice.skip(queued - limit);
  // Speech queued before or during Original is discarded, so it does not play once the mode
  // changes back.
  if (original_mode) st.speech.clear();

  T* o = out.data();
  for (std::size_t frame = 0; frame < frames; ++frame) {
    float v = 0.0f;
    // Loaded again for each frame, so a mode change takes effect within the block instead of at
    // the next one.
    if (control.mode->load(std::memory_order_acquire) == MicMode::Original) {
      const auto generation = control.generation->load(std::memory_order_acquire);
      OriginalSample item;
      // Voice from another generation is dropped without costing a frame: with generation 5 and
      // samples tagged 4, 4, 5, one frame pops all three and plays the last. If no sample matches,
      // the ring drains and the frame is silent.
      while (next(voice, item)) {
        if (item.generation == generation) {
          v = item.sample;
          break;
        }
      }
    } else if (!held) {
      next(st.speech, v);
    }
    o = put(o, channels, v);
  }
}

}  // namespace

std::int16_t to_i16(float value) noexcept { return i16_of(value); }
std::uint16_t to_u16(float value) noexcept { return u16_of(value); }

void render(RenderState& state, std::span<float> out) noexcept { render_any(state, out); }
void render(RenderState& state, std::span<std::int16_t> out) noexcept { render_any(state, out); }
void render(RenderState& state, std::span<std::uint16_t> out) noexcept { render_any(state, out); }

void log_stream_error(const outlib::Error& error) {
  diagnostics::warn("audio", "playback stream error: {}", error.what());
}

template <class T>
outlib::Stream build_output(const outlib::Device& device, const outlib::StreamConfig& config,
                            std::shared_ptr<RenderState> state) {
  std::optional<outlib::Stream> stream;
  try {
    // The callback holds its own shared_ptr, so the state lives as long as the callback does. The
    // span type picks the render overload.
    stream.emplace(device.build_output_stream<T>(
        config, [state](std::span<T> out) { render(*state, out); }, &log_stream_error));
  } catch (const outlib::Error& e) {
    throw OvError::audio_device_failed(fmt::format("build output stream: {}", e.what()));
  }
  try {
    stream->play();
  } catch (const outlib::Error& e) {
    throw OvError::audio_device_failed(fmt::format("start output stream: {}", e.what()));
  }
  return std::move(*stream);
}

template outlib::Stream build_output<float>(const outlib::Device&, const outlib::StreamConfig&,
                                            std::shared_ptr<RenderState>);
template outlib::Stream build_output<std::int16_t>(const outlib::Device&, const outlib::StreamConfig&,
                                                   std::shared_ptr<RenderState>);
template outlib::Stream build_output<std::uint16_t>(const outlib::Device&, const outlib::StreamConfig&,
                                                    std::shared_ptr<RenderState>);

PlaybackStream::PlaybackStream(outlib::Stream stream, rt::RingProducer<float> speech,
                               std::optional<rt::RingProducer<OriginalSample>> original, std::uint32_t sample_rate,
                               std::uint16_t channels)
    : speech_(std::move(speech)),
      original_(std::move(original)),
      sample_rate_(sample_rate),
      channels_(channels),
      stream_(std::move(stream)) {}

rt::RingProducer<float> PlaybackStream::take_speech_producer() {
  return std::exchange(speech_, rt::SpscRing<float>::dummy_producer());
}

// Without a voice ring the result is a default-built producer; otherwise the first call gets the
// real one and later calls a dummy.
rt::RingProducer<OriginalSample> PlaybackStream::take_original_producer() {
  if (!original_) return {};
  return std::exchange(*original_, rt::SpscRing<OriginalSample>::dummy_producer());
}

std::unique_ptr<PlaybackStream> open(const std::string& device_name, pipeline::orchestrator::SharedFlag hold,
                                     std::optional<OriginalControl> original) {
  std::vector<outlib::Device> devices;
  try {
    devices = outlib::output_devices();
  } catch (const outlib::Error& e) {
    throw OvError::audio_device_failed(fmt::format("enumerate outputs: {}", e.what()));
  }
  std::optional<outlib::Device> device;
  // If several devices share the name, the first one listed is used.
  for (const auto& d : devices) {
    try {
      if (d.name() == device_name) {
        device = d;
        break;
      }
    } catch (const outlib::Error&) {
      // A device whose name cannot be read cannot be the one asked for.
    }
  }
  if (!device) throw OvError::device_not_found(device_name);

  outlib::SupportedStreamConfig supported;
  try {
    supported = device->default_output_config();
  } catch (const outlib::Error& e) {
    throw OvError::audio_device_failed(fmt::format("default output config: {}", e.what()));
  }
  // A stream of no channels or no rate would divide by zero in the callback and in the writer.
  if (supported.channels == 0 || supported.sample_rate == 0)
    throw OvError::audio_device_failed(
        fmt::format("default output config: {} channels at {} Hz", supported.channels, supported.sample_rate));

  // All of the state must be filled in before build_output, because the callback may run as soon
  // as play is called and reads it without a lock.
  auto state = std::make_shared<RenderState>();
  auto [speech_tx, speech_rx] = rt::SpscRing<float>::make(kSpeechRingSamples);
  state->speech = std::move(speech_rx);
  std::optional<rt::RingProducer<OriginalSample>> original_tx;
  if (original) {
    auto [tx, rx] = rt::SpscRing<OriginalSample>::make(supported.sample_rate);
    original_tx = std::move(tx);
    state->original = std::move(rx);
    // Set together with the ring, as render_any dereferences control without a check whenever
    // original is present.
    state->control = std::move(original);
  }
  state->hold = std::move(hold);
  state->sample_rate = supported.sample_rate;
  state->channels = supported.channels;

  const auto config = supported.config();
  std::optional<outlib::Stream> stream;
  switch (supported.sample_format) {
    case outlib::SampleFormat::F32:
      stream.emplace(build_output<float>(*device, config, state));
      break;
    case outlib::SampleFormat::I16:
      stream.emplace(build_output<std::int16_t>(*device, config, state));
      break;
    case outlib::SampleFormat::U16:
      stream.emplace(build_output<std::uint16_t>(*device, config, state));
      break;
    default:
      throw OvError::audio_device_failed(
          fmt::format("unsupported output sample format: {}", outlib::to_text(supported.sample_format)));
  }
  return std::make_unique<PlaybackStream>(std::move(*stream), std::move(speech_tx), std::move(original_tx),
                                          supported.sample_rate, supported.channels);
}

}  // namespace audio::playback
