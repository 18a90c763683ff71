/*
 * Output streams on the simulated system's devices, built on hal property reads for discovery and
 * on World's IO clients for playback. Devices are listed, asked for their default configuration,
 * and given a stream only when the requested configuration equals that default. A new stream is a
 * paused client of the device's IO and contributes nothing until play starts it; closing or
 * destroying it removes the client. Device and play operations first consult the world for an
 * injected fault, and failures reach the caller as Error.
 */
#include "platform/audio/outlib.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "platform/audio/world.hpp"

namespace platform::audio::outlib {

using namespace hal;

namespace {

// These strings are the keys under which fail registers a fault and check_fault looks it up, so
// both must go through this function to match.
const char* step_call(Step step) {
  switch (step) {
    case Step::OutputDevices:
      return "outlib.output_devices";
    case Step::DeviceName:
      return "outlib.name";
    case Step::DefaultOutputConfig:
      return "outlib.default_output_config";
    case Step::BuildOutputStream:
      return "outlib.build_output_stream";
    case Step::Play:
      return "outlib.play";
  }
  return "outlib";
}

World& world_or_throw() {
  World* w = World::current();
  if (w == nullptr) throw Error("no audio host is running");
  return *w;
}

// Callers run this before their real work, so an injected failure leaves nothing half done.
void check_fault(World& w, Step step, ObjectID device) {
  if (auto text = w.take_call_fault(step_call(step), device)) throw Error(*text);
}

// Strict check: a truncated sequence, a stray continuation byte or an out-of-range code point
// makes the whole string invalid. The empty string is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start one,
    // such as a continuation byte.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    // Drops the length bits from the lead byte. For C3 A9, len is 2 and the mask 0x1F, leaving 3;
    // the loop then yields (3 << 6) | 0x29 = 0xE9.
    std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past the last code point are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// A failed read counts the same as having no output streams, so such a device is left out of the
// listing instead of failing it.
std::optional<ObjectID> first_output_stream(ObjectID device) {
  std::vector<ObjectID> streams;
  if (get_list(device, {sel::kStreams, scope::kOutput}, streams) != status::kOk || streams.empty()) return std::nullopt;
  return streams.front();
}

SampleType sample_type_of(SampleFormat f) {
  switch (f) {
    case SampleFormat::F32:
      return SampleType::F32;
    case SampleFormat::I16:
      return SampleType::I16;
    case SampleFormat::U16:
      return SampleType::U16;
    default:
      throw Error(fmt::format("sample format {} not supported by this stream", to_text(f)));
  }
}

// Anything other than float or int16_t maps to U16, which holds only because the explicit
// instantiations below are limited to three types.
template <class T>
constexpr SampleFormat format_of() {
  if constexpr (std::is_same_v<T, float>)
    return SampleFormat::F32;
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return SampleFormat::I16;
  else
    return SampleFormat::U16;
}

}  // namespace

std::string_view to_text(SampleFormat f) noexcept {
  switch (f) {
    case SampleFormat::I8:
      return "i8";
    case SampleFormat::I16:
      return "i16";
    case SampleFormat::I32:
      return "i32";
    case SampleFormat::I64:
      return "i64";
    case SampleFormat::U8:
      return "u8";
    case SampleFormat::U16:
      return "u16";
    case SampleFormat::U32:
      return "u32";
    case SampleFormat::U64:
      return "u64";
    case SampleFormat::F32:
      return "f32";
    case SampleFormat::F64:
      return "f64";
  }
  return "?";
}

// Arms a failure that check_fault later throws as an Error carrying this text.
void fail(World& world, Step step, std::string text, ObjectID device, int times) {
  world.fail_call(step_call(step), std::move(text), device, times);
}

std::vector<Device> output_devices() {
  World& w = world_or_throw();
  check_fault(w, Step::OutputDevices, kUnknownObject);
  std::vector<ObjectID> all;
  if (Status s = get_list(kSystemObject, {sel::kDevices}, all); s != status::kOk)
    throw Error(fmt::format("cannot list the audio devices: {}", fcc_text(FourCC(s))));
  std::vector<Device> out;
  for (auto id : all)
    if (first_output_stream(id)) out.emplace_back(id);
  return out;
}

std::string Device::name() const {
  World& w = world_or_throw();
  check_fault(w, Step::DeviceName, id_);
  std::optional<std::string> name;
  if (Status s = get_string(id_, {sel::kName}, name); s != status::kOk)
    throw Error(fmt::format("cannot read the device name: {}", fcc_text(FourCC(s))));
  if (!name) throw Error("the device has no name");
  if (!valid_utf8(*name)) throw Error("the device name is not valid UTF-8");
  return *name;
}

// Combines the device's nominal rate with the channel count and sample format of its first output
// stream; further streams are not consulted.
SupportedStreamConfig Device::default_output_config() const {
  World& w = world_or_throw();
  check_fault(w, Step::DefaultOutputConfig, id_);
  auto stream = first_output_stream(id_);
  if (!stream) throw Error("the device has no output streams");
  double rate = 0;
  if (Status s = get_f64(id_, {sel::kNominalSampleRate}, rate); s != status::kOk)
    throw Error(fmt::format("cannot read the sample rate: {}", fcc_text(FourCC(s))));
  StreamFormat f;
  if (Status s = get_format(*stream, {sel::kStreamFormat}, f); s != status::kOk)
    throw Error(fmt::format("cannot read the stream format: {}", fcc_text(FourCC(s))));
  constexpr std::uint32_t kFloat = 1, kSignedInteger = 4;
  SupportedStreamConfig c;
  // The fraction is dropped, so 44100.5 becomes 44100. Zero, negative, NaN or too large a rate
  // becomes 0, since converting it would be undefined or meaningless, and build refuses a rate of
  // 0.
  c.sample_rate = rate > 0 && rate < 4294967296.0 ? static_cast<std::uint32_t>(rate) : 0;
  c.channels = static_cast<std::uint16_t>(std::min<std::uint32_t>(f.channels_per_frame, 0xFFFF));
  const auto bits = f.bits_per_channel;
  // The float flag takes precedence: the signed flag is read only for integer formats. Sizes
  // without a matching SampleFormat, such as 24-bit integers, throw.
  if (f.format_flags & kFloat) {
    if (bits != 32 && bits != 64) throw Error(fmt::format("unsupported float sample size: {} bits", bits));
    c.sample_format = bits == 32 ? SampleFormat::F32 : SampleFormat::F64;
  } else {
    const bool is_signed = (f.format_flags & kSignedInteger) != 0;
    switch (bits) {
      case 8:
        c.sample_format = is_signed ? SampleFormat::I8 : SampleFormat::U8;
        break;
      case 16:
        c.sample_format = is_signed ? SampleFormat::I16 : SampleFormat::U16;
        break;
      case 32:
        c.sample_format = is_signed ? SampleFormat::I32 : SampleFormat::U32;
        break;
      case 64:
        c.sample_format = is_signed ? SampleFormat::I64 : SampleFormat::U64;
        break;
      default:
        throw Error(fmt::format("unsupported integer sample size: {} bits", bits));
    }
  }
  return c;
}

template <class T>
Stream Device::build_output_stream(const StreamConfig& config, DataCallback<T> data, ErrorCallback error) const {
  // Copied out because the render callback outlives the caller's config.
  const std::uint32_t channels = config.channels;
  return build(
      config, sample_type_of(format_of<T>()),
      [data = std::move(data), channels](void* block, std::uint32_t frames) {
        // The span counts samples, not frames: 512 frames of 2 channels give 1024 values.
        data(std::span<T>(static_cast<T*>(block), std::size_t(frames) * channels));
      },
      std::move(error));
}

// The template body lives in this file, so other files can link only against the sample types
// instantiated here.
template Stream Device::build_output_stream<float>(const StreamConfig&, DataCallback<float>, ErrorCallback) const;
template Stream Device::build_output_stream<std::int16_t>(const StreamConfig&, DataCallback<std::int16_t>,
                                                          ErrorCallback) const;
template Stream Device::build_output_stream<std::uint16_t>(const StreamConfig&, DataCallback<std::uint16_t>,
                                                           ErrorCallback) const;

// The type-independent half of build_output_stream. All checks come before the client is added, so
// a rejected request leaves the device untouched.
Stream Device::build(const StreamConfig& config, SampleType type, std::function<void(void*, std::uint32_t)> render,
                     ErrorCallback error) const {
  World& w = world_or_throw();
  check_fault(w, Step::BuildOutputStream, id_);
  if (config.channels == 0 || config.sample_rate == 0) throw Error("the stream configuration is not valid");
  // A fault armed for Step::DefaultOutputConfig therefore surfaces here too.
  auto supported = default_output_config();
  const auto wanted = type == SampleType::F32   ? SampleFormat::F32
                      : type == SampleType::I16 ? SampleFormat::I16
                                                : SampleFormat::U16;
  if (supported.sample_format != wanted || supported.sample_rate != config.sample_rate ||
      supported.channels != config.channels)
    throw Error("the stream configuration is not supported by the device");
  // A buffer size is only compared with the device's current one, never applied; leaving it unset
  // accepts whatever the device uses.
  if (config.buffer_frames && *config.buffer_frames != w.buffer_size(id_))
    throw Error(fmt::format("buffer size {} not supported", *config.buffer_frames));
  OutputClient client;
  client.type = type;
  client.channels = config.channels;
  client.render = std::move(render);
  if (error) client.on_error = [error](const std::string& text) { error(Error(text)); };
  client.started = false;
  std::optional<std::string> name;
  // The status is ignored because the name only serves the label; a failed read gives "?".
  get_string(id_, {sel::kName}, name);
  client.label = fmt::format("output stream on \"{}\"", name.value_or("?"));
  IOClientId id = 0;
  try {
    id = w.add_output_client(id_, std::move(client));
  } catch (const std::invalid_argument& e) {
    // Translated so that callers need to handle only the library's own error type for a refused
    // client.
    throw Error(e.what());
  }
  return Stream(&w, id_, id);
}

// ---- Stream

Stream::Stream(Stream&& o) noexcept
    : world_(std::exchange(o.world_, nullptr)), device_(o.device_), client_(std::exchange(o.client_, 0)) {}

// The stream held so far is closed first, or its client would stay on the device with no owner.
// Clearing the source's world keeps its destructor from removing the client that moved here.
Stream& Stream::operator=(Stream&& o) noexcept {
  if (this != &o) {
    close();
    world_ = std::exchange(o.world_, nullptr);
    device_ = o.device_;
    client_ = std::exchange(o.client_, 0);
  }
  return *this;
}

Stream::~Stream() { close(); }

// The pointer is compared with the current world before it is used, so a stream that outlives its
// world does not call into it. Clearing it makes a second close do nothing.
void Stream::close() noexcept {
  if (world_ != nullptr && World::current() == world_) world_->remove_io_client(client_);
  world_ = nullptr;
}

void Stream::play() {
  if (world_ == nullptr || World::current() != world_) throw Error("the stream's host has gone");
  check_fault(*world_, Step::Play, device_);
  // An unplugged device has ended its IO, so starting the client would have no cycles to feed.
  if (!world_->io_running(device_)) throw Error("the device is no longer available");
  world_->start_io_client(client_);
}

}  // namespace platform::audio::outlib
