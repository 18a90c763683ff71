// The meeting application's audio, captured through a process tap read by a private aggregate device.

#include "audio/native/process_capture.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "audio/native/native.hpp"
#include "audio/native/process_routines.hpp"

namespace hal = platform::audio::hal;

// Start builds a chain in a fixed order: it selects the processes, creates a tap on them, checks
// the tap's format, wraps the tap in an aggregate device, then installs and starts the IO
// procedure. From then on process_io runs on the device's calls, mixes to mono and hands blocks to
// the caller's callback, sharing only the ProcessRealtime block with the control side. Refresh
// compares the live tap with the state kept in this struct and updates it in place, or tears it
// down when the format changed. Each failure after selection in start, and the final stop, go
// through stop_capture, which undoes the chain in reverse.
struct OVProcessCapture {
  hal::ObjectID tap = hal::kUnknownObject;
  // Zero until created, so a failed creation is never destroyed.
  hal::ObjectID device = hal::kUnknownObject;
  // Set only once the procedure exists, so teardown knows whether there is one to stop and
  // destroy.
  std::optional<hal::IOProcID> io;
  std::string bundle_id;
  std::optional<std::string> required_output;
  // What the tap was last successfully told. Refresh compares its mute mode and reuses its UUID.
  hal::TapDescription description;
  // Kept as a set so that a mere change in the system's list order does not cause a tap update.
  std::set<hal::ObjectID> processes;
  // Owned here but read by the IO procedure, so it may be deleted only after in_flight has dropped
  // to zero.
  audio::native::ProcessRealtime* rt = nullptr;
  // The rate reported to the caller at start; refresh ends the capture if the tap's rate no longer
  // equals it.
  double sample_rate = 0;
};

namespace audio::native {

namespace {

constexpr std::string_view kTapName = "Orvenna meeting audio";
constexpr std::string_view kDeviceName = "Orvenna private capture";
constexpr std::string_view kStoppedText =
    "Meeting audio capture stopped after a device change. Restart Orvenna's audio connection.";
constexpr std::string_view kFormatChangedText =
    "Meeting audio format changed. Original audio has been restored; restart the bridge to resume translation.";
constexpr std::string_view kNotFloatText = "The meeting audio tap did not provide Float32 audio.";
constexpr std::string_view kNoBufferText = "Cannot allocate audio capture buffer.";
constexpr std::uint32_t kFormatIsFloat = 1;

// process_io reads the tap's bytes directly as floats, so any other sample layout has to be
// refused before the device runs.
bool is_float32(const hal::StreamFormat& f) {
  return f.format_id == hal::fcc("lpcm") && (f.format_flags & kFormatIsFloat) != 0 && f.bits_per_channel == 32;
}

hal::TapDescription describe(const std::vector<hal::ObjectID>& processes, bool mute, std::string uuid) {
  hal::TapDescription d;
  d.processes = processes;
  d.stereo_mixdown = true;
  d.is_private = true;
  d.exclusive = false;
  // MutedWhenTapped silences the application's own playback only while the tap is being read, so
  // stopping the capture makes it audible again.
  d.mute = mute ? hal::TapMute::MutedWhenTapped : hal::TapMute::Unmuted;
  d.name = kTapName;
  d.uuid = std::move(uuid);
  return d;
}

// Leaves nothing behind, and runs once in effect: every field it frees is cleared, so the stop after
// a refresh's own stop finds nothing left to do.
void stop_capture(OVProcessCapture& c) {
  // Cleared first, so that a procedure call starting during the teardown delivers nothing to the
  // callback.
  if (c.rt != nullptr) c.rt->active.store(0);
  // The procedure goes before the device because both calls need a live device ID, and the device
  // goes before the tap it reads from.
  if (c.io) {
    hal::device_stop(c.device, *c.io);
    hal::destroy_io_proc(c.device, *c.io);
    c.io.reset();
  }
  if (c.device != hal::kUnknownObject) {
    hal::destroy_aggregate_device(c.device);
    c.device = hal::kUnknownObject;
  }
  if (c.tap != hal::kUnknownObject) {
    hal::destroy_process_tap(c.tap);
    c.tap = hal::kUnknownObject;
  }
  if (c.rt != nullptr) {
    // The device is stopped; a call that was already inside the procedure may still be finishing.
    while (c.rt->in_flight.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    delete c.rt;
    c.rt = nullptr;
  }
}

// Takes ownership of a half-built capture. The struct has no destructor that releases audio
// objects, so stop_capture must run before the unique_ptr frees it.
OVProcessCapture* fail(std::unique_ptr<OVProcessCapture> c, char* error, std::size_t size, std::string_view text) {
  stop_capture(*c);
  write_error(error, size, text);
  return nullptr;
}

}  // namespace

std::string capture_error_text(std::string_view stage, hal::Status status) {
  auto text = fmt::format("{}: Core Audio error {}.", stage, status);
  if (status == hal::status::kPermissions) return "Meeting audio capture access denied. " + text;
  return text;
}

hal::Status process_io(hal::ObjectID, const hal::TimeStamp*, const hal::BufferList* input, const hal::TimeStamp*,
                       hal::BufferList*, const hal::TimeStamp*, void* context) {
  auto* rt = static_cast<ProcessRealtime*>(context);
  if (rt == nullptr) return hal::status::kOk;
  // Counted before anything else in the block is read, because stop_capture waits on this count
  // before deleting it.
  rt->in_flight.fetch_add(1);
  if (input != nullptr && input->buffers != nullptr && rt->active.load() == 1 && rt->callback != nullptr) {
    // Every buffer's frames are its bytes over its own channels; the shortest buffer bounds the block.
    std::uint32_t total = 0;
    // UINT32_MAX doubles as the mark that no usable buffer was found; the check after the loop
    // then skips the block.
    std::uint32_t frames = UINT32_MAX;
    for (std::uint32_t b = 0; b < input->count; ++b) {
      const auto& buf = input->buffers[b];
      if (buf.channels == 0 || buf.data == nullptr) continue;
      total += buf.channels;
      // A stereo buffer of 4096 bytes gives 4096 / (2 * 4) = 512 frames. The skip above also keeps
      // the divisor from being zero.
      frames = std::min<std::uint32_t>(frames, buf.bytes / (buf.channels * std::uint32_t(sizeof(float))));
    }
    if (total > 0 && frames > 0 && frames != UINT32_MAX) {
      // The divisor is the channel count over all buffers, so the sum becomes a mean: stereo
      // samples 0.5 and 0.25 give 0.25 + 0.125 = 0.375.
      const float channels = static_cast<float>(total);
      // Blocks larger than the scratch are split: 10000 frames go out as 8192 and then 1808.
      for (std::uint32_t start = 0; start < frames; start += kProcessScratchFrames) {
        const std::uint32_t n = std::min(kProcessScratchFrames, frames - start);
        // The buffers are added into the scratch, so what the previous block left there has to be
        // cleared.
        std::fill_n(rt->scratch, n, 0.0f);
        for (std::uint32_t b = 0; b < input->count; ++b) {
          const auto& buf = input->buffers[b];
          if (buf.channels == 0 || buf.data == nullptr) continue;
          const float* __restrict samples = static_cast<const float*>(buf.data) + std::size_t(start) * buf.channels;
          float* __restrict mono = rt->scratch;
          const std::uint32_t width = buf.channels;
          if (width == 2) {  // the tap's own layout: one interleaved stereo buffer
            for (std::uint32_t i = 0; i < n; ++i)
              mono[i] += samples[2 * std::size_t(i)] / channels + samples[2 * std::size_t(i) + 1] / channels;
          } else {
            for (std::uint32_t i = 0; i < n; ++i)
              for (std::uint32_t ch = 0; ch < width; ++ch) mono[i] += samples[std::size_t(i) * width + ch] / channels;
          }
        }
        // Runs on the IO thread, and the scratch is overwritten by the next block, so the callback
        // must use or copy the samples before it returns.
        rt->callback(rt->scratch, n, rt->context);
      }
    }
  }
  // The last access to rt: once the count reaches zero, stop_capture may delete it.
  rt->in_flight.fetch_sub(1);
  return hal::status::kOk;
}

}  // namespace audio::native

using namespace audio::native;

extern "C" OVProcessCapture* ov_process_capture_start(const char* bundle_id, const char* required_output, bool mute,
                                                      ov_sample_fn callback, void* context, uint32_t* sample_rate,
                                                      char* error, size_t error_size) {
  auto c = std::make_unique<OVProcessCapture>();
  c->bundle_id = bundle_id ? bundle_id : "";
  if (required_output) c->required_output = required_output;
  auto selected = selected_processes(c->bundle_id, c->required_output, false);
  if (auto* message = std::get_if<std::string>(&selected)) {
    // No audio object exists yet, so there is nothing to tear down.
    write_error(error, error_size, *message);
    return nullptr;
  }
  const auto& processes = std::get<std::vector<hal::ObjectID>>(selected);
  c->description = describe(processes, mute, hal::new_uuid());
  c->processes = {processes.begin(), processes.end()};
  hal::ObjectID tap = hal::kUnknownObject;
  if (auto s = hal::create_process_tap(c->description, &tap); s != hal::status::kOk)
    return fail(std::move(c), error, error_size, capture_error_text("Create meeting audio tap", s));
  c->tap = tap;

  hal::StreamFormat format;
  if (auto s = hal::get_format(c->tap, {hal::sel::kTapFormat}, format); s != hal::status::kOk)
    return fail(std::move(c), error, error_size, capture_error_text("Read meeting capture format", s));
  // Written as a negated comparison so that a NaN rate is refused along with zero and negative
  // ones.
  if (!is_float32(format) || !(format.sample_rate > 0)) return fail(std::move(c), error, error_size, kNotFloatText);
  c->sample_rate = format.sample_rate;

  hal::AggregateDescription aggregate;
  aggregate.name = kDeviceName;
  aggregate.uid = hal::new_uuid();
  aggregate.is_private = true;
  aggregate.tap_autostart = false;
  aggregate.taps = {{c->description.uuid, true}};
  hal::ObjectID device = hal::kUnknownObject;
  const auto created = hal::create_aggregate_device(aggregate, &device);
  // Stored before the status is checked, so that fail also destroys a device whose ID came back
  // with an error.
  c->device = device;
  if (created != hal::status::kOk)
    return fail(std::move(c), error, error_size, capture_error_text("Create capture device", created));

  // A throwing new would unwind past fail and leave the tap and the device behind.
  c->rt = new (std::nothrow) ProcessRealtime();
  if (c->rt == nullptr) return fail(std::move(c), error, error_size, kNoBufferText);
  c->rt->callback = callback;
  c->rt->context = context;
  // Set before the device starts, so that the first block is already delivered.
  c->rt->active.store(1);

  hal::IOProcID io = 0;
  if (auto s = hal::create_io_proc(c->device, &process_io, c->rt, &io); s != hal::status::kOk)
    return fail(std::move(c), error, error_size, capture_error_text("Start system audio recording", s));
  // Recorded before the start, so that a failed start still removes the procedure.
  c->io = io;
  if (auto s = hal::device_start(c->device, io); s != hal::status::kOk)
    return fail(std::move(c), error, error_size, capture_error_text("Start system audio recording", s));
  if (sample_rate) *sample_rate = static_cast<std::uint32_t>(c->sample_rate);
  // The caller now owns the capture and gives it back through ov_process_capture_stop.
  return c.release();
}

// False has two meanings for the capture: a format problem has torn it down for good, while a
// selection or update error leaves it in place for a later refresh to recover. Either way the
// struct itself still has to be passed to stop.
extern "C" bool ov_process_capture_refresh(OVProcessCapture* c, bool mute, char* error, size_t error_size) {
  if (c == nullptr || c->tap == hal::kUnknownObject) {
    write_error(error, error_size, kStoppedText);
    return false;
  }
  hal::StreamFormat format;
  if (auto s = hal::get_format(c->tap, {hal::sel::kTapFormat}, format); s != hal::status::kOk) {
    stop_capture(*c);
    write_error(error, error_size, capture_error_text("Read meeting capture format", s));
    return false;
  }
  if (format.sample_rate != c->sample_rate || !is_float32(format)) {
    stop_capture(*c);
    write_error(error, error_size, kFormatChangedText);
    return false;
  }
  // An empty selection is accepted here: the application may have no audio process at the moment
  // and gain one later.
  auto selected = selected_processes(c->bundle_id, c->required_output, true);
  auto* message = std::get_if<std::string>(&selected);
  std::vector<hal::ObjectID> wanted;
  if (message == nullptr) wanted = std::get<std::vector<hal::ObjectID>>(selected);
  const std::set<hal::ObjectID> wanted_set(wanted.begin(), wanted.end());
  // When the selection failed, the tap is given no processes and is unmuted, so the application is
  // not left silenced while nothing of it is captured.
  const bool wanted_mute = mute && message == nullptr;
  const auto wanted_behaviour = wanted_mute ? hal::TapMute::MutedWhenTapped : hal::TapMute::Unmuted;
  if (wanted_set != c->processes || c->description.mute != wanted_behaviour) {
    // The same UUID, so the aggregate device keeps its tap.
    auto description = describe(wanted, wanted_mute, c->description.uuid);
    if (auto s = hal::set(c->tap, {hal::sel::kTapDescription}, description); s != hal::status::kOk) {
      write_error(error, error_size, capture_error_text("Update meeting capture", s));
      return false;
    }
    // Updated only after the tap accepted the change; after a failure the old values still differ
    // from the wanted ones, so the next refresh tries again.
    c->description = std::move(description);
    c->processes = wanted_set;
  }
  // Reported only now, after the tap has been emptied and unmuted.
  if (message != nullptr) {
    write_error(error, error_size, *message);
    return false;
  }
  return true;
}

extern "C" void ov_process_capture_stop(OVProcessCapture* c) {
  if (c == nullptr) return;
  stop_capture(*c);
  delete c;
}
