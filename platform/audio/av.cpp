/*
 * Implements the simulated formats, PCM buffers and sample-rate converter on top of libsamplerate.
 * A conversion pulls buffers from the caller's input block, turns their samples into interleaved
 * floats, resamples them and spreads the result over the output's channels. Input that does not
 * fit in one output buffer, and the resampler's own state, carry over to the next call, so a
 * converter serves one continuous stream. Faults injected through the current world are consulted
 * before the real work starts.
 */
#include "platform/audio/av.hpp"

#include <samplerate.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "platform/audio/system.hpp"
#include "platform/audio/world.hpp"

namespace platform::audio::av {

namespace {

// Plain tallies that order no other memory, hence the relaxed operations.
std::atomic<std::uint64_t> g_buffers{0};
std::atomic<std::uint64_t> g_converters{0};

// With no current world there is nothing to inject, and the call goes ahead normally.
std::optional<std::string> fault(std::string_view call) {
  World* w = World::current();
  return w ? w->take_call_fault(call) : std::nullopt;
}

// Copies the bytes out rather than casting the pointer, so the sample need not be aligned.
// Integers are scaled by their negative limit: Int16 -32768 becomes -1.0 and 32767 just under 1.0.
// Float input is not clipped.
float read_sample(const std::byte* at, CommonFormat common) {
  switch (common) {
    case CommonFormat::Float32: {
      float v;
      std::memcpy(&v, at, sizeof v);
      return v;
    }
    case CommonFormat::Int16: {
      std::int16_t v;
      std::memcpy(&v, at, sizeof v);
      return static_cast<float>(v) / 32768.0f;
    }
    case CommonFormat::Int32: {
      std::int32_t v;
      std::memcpy(&v, at, sizeof v);
      return static_cast<float>(static_cast<double>(v) / 2147483648.0);
    }
    case CommonFormat::Float64: {
      double v;
      std::memcpy(&v, at, sizeof v);
      return static_cast<float>(v);
    }
  }
  return 0.0f;
}

}  // namespace

// ---- Format

std::optional<Format> Format::make(CommonFormat common, double rate, std::uint32_t channels, bool interleaved) {
  // The finite test turns away NaN and infinity, and the second test zero and negative rates.
  if (!std::isfinite(rate) || !(rate > 0) || channels == 0) return std::nullopt;
  return Format{common, rate, channels, interleaved};
}

// Does not validate, unlike make: a bad rate or zero channels go straight into the format.
Format Format::standard(double rate, std::uint32_t channels) {
  return Format{CommonFormat::Float32, rate, channels, false};
}

std::uint32_t Format::sample_bytes() const {
  switch (common) {
    case CommonFormat::Int16:
      return 2;
    case CommonFormat::Float32:
    case CommonFormat::Int32:
      return 4;
    case CommonFormat::Float64:
      return 8;
  }
  return 4;
}

// For Int16 stereo this is 4 when interleaved and 2 when not, as each channel then has its own
// buffer.
std::uint32_t Format::bytes_per_frame() const { return sample_bytes() * (interleaved ? channels : 1); }

// ---- PcmBuffer

PcmBuffer::PcmBuffer(const Format& format, std::uint32_t capacity) : format_(format), capacity_(capacity) {
  const std::uint32_t buffers = format.interleaved ? 1 : format.channels;
  const std::size_t bytes = std::size_t(capacity) * format.bytes_per_frame();
  // Sized once, before the list takes pointers into it; resizing it later could leave those
  // pointers dangling.
  storage_.resize(buffers);
  for (auto& s : storage_) {
    // At least one byte is allocated, so a buffer of zero capacity still has a data pointer that
    // is not null.
    s.assign(std::max<std::size_t>(bytes, 1), std::byte{0});
    list_.push_back(AudioBuffer{format.interleaved ? format.channels : 1, 0, s.data()});
  }
}

std::shared_ptr<PcmBuffer> PcmBuffer::create(const Format& format, std::uint32_t capacity) {
  if (fault("av.buffer")) return nullptr;
  if (format.channels == 0) return nullptr;
  auto b = std::make_shared<PcmBuffer>(format, capacity);
  // Counts only buffers that were really made; refusals return earlier.
  g_buffers.fetch_add(1, std::memory_order_relaxed);
  return b;
}

// Also rewrites the byte size of each list entry, undoing any change made through buffers(). Ten
// frames of non-interleaved Float32 stereo give 40 bytes in both entries; with the format
// forgotten the sizes become 0.
void PcmBuffer::set_frame_length(std::uint32_t frames) {
  length_ = std::min(frames, capacity_);
  const std::uint32_t bpf = format_ ? format_->bytes_per_frame() : 0;
  for (auto& b : list_) b.bytes = length_ * bpf;
}

float* PcmBuffer::float_channel(std::uint32_t c) {
  if (!format_ || format_->common != CommonFormat::Float32 || format_->interleaved || c >= list_.size()) return nullptr;
  return static_cast<float*>(list_[c].data);
}

const float* PcmBuffer::float_channel(std::uint32_t c) const { return const_cast<PcmBuffer*>(this)->float_channel(c); }

std::uint64_t buffer_allocations() noexcept { return g_buffers.load(std::memory_order_relaxed); }
std::uint64_t converters_created() noexcept { return g_converters.load(std::memory_order_relaxed); }

// ---- Converter

Converter::Converter(const Format& from, const Format& to, void* state) : from_(from), to_(to), state_(state) {}

Converter::~Converter() { src_delete(static_cast<SRC_STATE*>(state_)); }

std::unique_ptr<Converter> Converter::create(const Format& from, const Format& to) {
  if (fault("av.converter")) return nullptr;
  // Channels are not mixed, so the counts must agree; only the rate, sample type and layout can
  // differ.
  if (from.channels != to.channels || to.common != CommonFormat::Float32) return nullptr;
  int err = 0;
  // The fastest sinc converter: its filter is what gives the conversion its latency.
  SRC_STATE* state = src_new(SRC_SINC_FASTEST, static_cast<int>(from.channels), &err);
  if (state == nullptr) return nullptr;
  g_converters.fetch_add(1, std::memory_order_relaxed);
  return std::unique_ptr<Converter>(new Converter(from, to, state));
}

// Loops until the output is full, the input runs dry or the tail is out. A fault or format error
// leaves the output's length as it was, so the caller must look at the status before using the
// buffer.
OutputStatus Converter::convert(PcmBuffer& out, const InputBlock& input, std::string& error) {
  if (auto reason = fault("av.convert.throw")) throw PlatformException("AudioConverterException", *reason);
  if (auto text = fault("av.convert")) {
    error = *text;
    return OutputStatus::Error;
  }
  if (out.format() == nullptr || !(*out.format() == to_)) {
    error = "the output buffer does not have the converter's output format";
    return OutputStatus::Error;
  }
  const std::uint32_t channels = to_.channels, capacity = out.frame_capacity();
  // Once the tail is out the input block is not asked again, and further calls yield empty
  // buffers.
  if (finished_) {
    out.set_frame_length(0);
    return OutputStatus::EndOfStream;
  }
  // The resampler writes interleaved samples, so they are gathered here and split by channel at
  // the end.
  std::vector<float> produced_data(std::size_t(capacity) * channels);
  std::size_t produced = 0;
  bool ran_dry = false;
  auto* state = static_cast<SRC_STATE*>(state_);
  while (produced < capacity) {
    const std::size_t pending_frames = pending_.size() / channels;
    // Asks only when everything taken has been consumed, because new input overwrites pending_.
    if (!ended_ && pending_at_ == pending_frames) {
      InputStatus status = InputStatus::NoDataNow;
      // The wanted count is in output frames, not scaled by the rate ratio. Going from 48000 to
      // 16000 Hz, 1024 output frames need about 3072 input frames, so the block may be asked
      // several times.
      const PcmBuffer* in = input(static_cast<std::uint32_t>(capacity - produced), status);
      if (status == InputStatus::EndOfStream) {
        ended_ = true;
      } else if (status == InputStatus::HaveData && in != nullptr && in->frame_length() > 0) {
        const Format* f = in->format();
        if (f == nullptr || !(*f == from_)) {
          error = "the input buffer does not have the converter's input format";
          return OutputStatus::Error;
        }
        const std::uint32_t frames = in->frame_length(), bpf = f->bytes_per_frame(), size = f->sample_bytes();
        const auto& list = in->buffers();
        if (list.size() != (f->interleaved ? 1u : f->channels)) {
          error = "the input buffer list does not match its format";
          return OutputStatus::Error;
        }
        // The list's byte sizes can be altered from outside, so they are checked before any sample
        // is read.
        for (const auto& b : list)
          if (b.data == nullptr || std::size_t(b.bytes) < std::size_t(frames) * bpf) {
            error = "the input buffer holds fewer bytes than its frames";
            return OutputStatus::Error;
          }
        pending_.assign(std::size_t(frames) * channels, 0.0f);
        pending_at_ = 0;
        for (std::uint32_t i = 0; i < frames; ++i)
          for (std::uint32_t c = 0; c < channels; ++c) {
            const auto* base = static_cast<const std::byte*>(list[f->interleaved ? 0 : c].data);
            // For Int16 stereo, frame 10 of channel 1 lies at byte (10 * 2 + 1) * 2 = 42 when
            // interleaved, and at byte 20 of its own buffer when not.
            const std::size_t at = f->interleaved ? (std::size_t(i) * channels + c) * size : std::size_t(i) * size;
            pending_[std::size_t(i) * channels + c] = read_sample(base + at, f->common);
          }
      } else {
        // An empty buffer counts as no data as well. Frames already produced are still delivered,
        // and the next call carries on from here.
        ran_dry = true;
        break;
      }
    }
    SRC_DATA d{};
    d.data_in = pending_.data() + pending_at_ * channels;
    d.input_frames = static_cast<long>(pending_.size() / channels - pending_at_);
    d.data_out = produced_data.data() + produced * channels;
    d.output_frames = static_cast<long>(capacity - produced);
    d.end_of_input = ended_ ? 1 : 0;
    // Output rate over input rate: 48000 to 16000 Hz gives one third.
    d.src_ratio = to_.sample_rate / from_.sample_rate;
    if (int err = src_process(state, &d); err != 0) {
      error = src_strerror(err);
      return OutputStatus::Error;
    }
    // The resampler may use only part of the input; the rest waits for the next round or call.
    pending_at_ += static_cast<std::size_t>(d.input_frames_used);
    produced += static_cast<std::size_t>(d.output_frames_gen);
    // The end is known only when a flush yields nothing. The last frames can therefore arrive
    // together with EndOfStream, or an empty EndOfStream can follow a full buffer.
    if (ended_ && d.output_frames_gen == 0) {
      finished_ = true;
      break;
    }
    // Without any progress, another round with the same input would loop forever.
    if (d.output_frames_gen == 0 && d.input_frames_used == 0 && pending_at_ < pending_.size() / channels) break;
  }
  for (std::uint32_t c = 0; c < channels; ++c) {
    float* dst = out.float_channel(c);
    for (std::size_t i = 0; i < produced; ++i) dst[i] = produced_data[i * channels + c];
  }
  out.set_frame_length(static_cast<std::uint32_t>(produced));
  if (finished_) return OutputStatus::EndOfStream;
  return ran_dry ? OutputStatus::InputRanDry : OutputStatus::HaveData;
}

}  // namespace platform::audio::av
