/*
 * Runs the IO of the simulated devices. The first client on a device creates a Run, later ones
 * join it, and removing the last one stops it. Each cycle gathers the device's input, renders and
 * mixes the output clients, hands input to the capturing clients, then stores the mix for
 * recordings and echo couplings. A thread per Run drives the cycles in threaded mode, step_io in
 * stepped mode. IOState::mutex guards the maps and device settings, Run::cycle the clients of a
 * cycle; a Run leaves the map under the first lock and is joined after releasing it, because its
 * cycles take that lock too.
 */
#include "platform/audio/io.hpp"

#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/audio/clock.hpp"
#include "platform/audio/plugin_devices.hpp"
#include "platform/audio/realtime.hpp"
#include "platform/audio/world.hpp"

namespace platform::audio {

using namespace hal;

// ---- Source

Source Source::sine(double frequency, float amplitude) {
  Source s;
  s.kind_ = Kind::Sine;
  s.frequency_ = frequency;
  s.value_ = amplitude;
  return s;
}

Source Source::constant(float value) {
  Source s;
  s.kind_ = Kind::Constant;
  s.value_ = value;
  return s;
}

Source Source::samples(std::vector<std::vector<float>> channels) {
  Source s;
  s.kind_ = Kind::Samples;
  // At least one channel must exist, because sample() clamps to `chans.size() - 1`, which would
  // wrap around for an empty list.
  if (channels.empty()) channels.emplace_back();
  s.data_ = std::make_shared<const std::vector<std::vector<float>>>(std::move(channels));
  return s;
}

// Keeps the file's own rate in data_rate_ and does not resample here: the device's rate is known
// once a run exists, and at_rate converts then. A short read keeps the frames that did arrive.
Source Source::wav(const std::filesystem::path& file) {
  SF_INFO info{};
  SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
  if (f == nullptr) throw std::runtime_error(fmt::format("cannot read {}: {}", file.string(), sf_strerror(nullptr)));
  std::vector<float> interleaved(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
  auto got = sf_readf_float(f, interleaved.data(), info.frames);
  sf_close(f);
  if (info.channels <= 0 || info.samplerate <= 0) throw std::runtime_error(fmt::format("{}: no audio", file.string()));
  std::vector<std::vector<float>> channels(static_cast<std::size_t>(info.channels));
  for (auto& c : channels) c.reserve(static_cast<std::size_t>(got));
  for (sf_count_t i = 0; i < got; ++i)
    for (int c = 0; c < info.channels; ++c)
      channels[static_cast<std::size_t>(c)].push_back(interleaved[static_cast<std::size_t>(i * info.channels + c)]);
  Source s = samples(std::move(channels));
  s.data_rate_ = info.samplerate;
  return s;
}

// Generated sources and samples without a rate of their own come back unconverted. Clearing
// data_rate_ in the copy marks the data as being in device frames, so another call does not
// resample it.
Source Source::at_rate(double rate) const {
  if (kind_ != Kind::Samples || data_rate_ == 0 || data_rate_ == rate) {
    Source s = *this;
    s.data_rate_ = 0;
    return s;
  }
  std::vector<std::vector<float>> out;
  const double ratio = rate / data_rate_;
  for (const auto& in : *data_) {
    // The buffer gets 16 spare frames beyond the computed length: 1000 frames from 24000 to 48000
    // Hz reserve 2016. The count the resampler reports then trims it.
    std::vector<float> o(static_cast<std::size_t>(std::ceil(static_cast<double>(in.size()) * ratio)) + 16);
    SRC_DATA d{};
    d.data_in = in.data();
    d.input_frames = static_cast<long>(in.size());
    d.data_out = o.data();
    d.output_frames = static_cast<long>(o.size());
    d.src_ratio = ratio;
    // An empty channel skips the resampler; the zeroed SRC_DATA then reports 0 frames and the
    // channel stays empty.
    if (!in.empty()) {
      int err = src_simple(&d, SRC_SINC_MEDIUM_QUALITY, 1);
      if (err != 0) throw std::runtime_error(fmt::format("resampling a source: {}", src_strerror(err)));
    }
    o.resize(static_cast<std::size_t>(d.output_frames_gen));
    out.push_back(std::move(o));
  }
  return samples(std::move(out));
}

// `index` counts device frames from the run's start and `rate` is the device's rate. A 1000 Hz
// sine at 48000 Hz reaches its peak at index 12, a quarter cycle.
float Source::sample(std::int64_t index, std::uint32_t channel, double rate) const noexcept {
  switch (kind_) {
    case Kind::Silence:
      return 0.0f;
    case Kind::Constant:
      return value_;
    case Kind::Sine: {
      // The phase is reduced in whole cycles first, so long runs keep their precision.
      const double cycles = static_cast<double>(index) * frequency_ / rate;
      return value_ * static_cast<float>(std::sin(2.0 * std::numbers::pi * (cycles - std::floor(cycles))));
    }
    case Kind::Samples: {
      const auto& chans = *data_;
      // A channel past the last one repeats the last, so mono samples feed every input channel.
      // Frames before the start or past the end are silent.
      const auto& c = chans[std::min<std::size_t>(channel, chans.size() - 1)];
      return index >= 0 && static_cast<std::size_t>(index) < c.size() ? c[static_cast<std::size_t>(index)] : 0.0f;
    }
  }
  return 0.0f;
}

// Interleaves into a float WAV, so values beyond 1.0 are not clipped by an integer format.
// `samples` must not hold more vectors than `channels` (at least 1), and each needs frames()
// values, since both index the buffer unchecked.
void write_wav(const std::filesystem::path& file, const Recording& r) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(r.rate);
  info.channels = static_cast<int>(std::max<std::uint32_t>(r.channels, 1));
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(file.c_str(), SFM_WRITE, &info);
  if (f == nullptr) throw std::runtime_error(fmt::format("cannot write {}: {}", file.string(), sf_strerror(nullptr)));
  const std::size_t frames = r.frames();
  std::vector<float> interleaved(frames * static_cast<std::size_t>(info.channels), 0.0f);
  for (std::size_t c = 0; c < r.samples.size(); ++c)
    for (std::size_t i = 0; i < frames; ++i)
      interleaved[i * static_cast<std::size_t>(info.channels) + c] = r.samples[c][i];
  auto wrote = sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(frames));
  sf_close(f);
  if (wrote != static_cast<sf_count_t>(frames)) throw std::runtime_error(fmt::format("cannot write {}", file.string()));
}

// ---- the IO machinery behind World's calls

namespace {

constexpr std::uint32_t kDefaultBufferSize = 512;

struct Client {
  IOClientId id = 0;
  ObjectID device = kUnknownObject;
  bool output = true;
  OutputClient out;
  InputClient in;
  // Consulted for output clients alone: until it is set they are not asked to render. Input
  // clients capture from the cycle after they join.
  std::atomic<bool> started{true};
  // Written with both IOState::mutex and Run::cycle held, so holding either one is enough to read
  // it.
  bool dead = false;  // its device went away
  std::uint64_t resource = 0;
  // Recorders the world runs itself: they append to memory, so they run outside the real-time mark.
  bool internal = false;
  // Sized for the run's period when the client joins, which holds because a run never changes its
  // period.
  std::vector<std::byte> scratch;  // an output client's block
  // Guards `recording` between the cycle that appends and the callers that size or copy it.
  std::shared_ptr<std::mutex> recording_mutex;
  std::shared_ptr<Recording> recording;
};

// What an echo coupling reads: the recent output of a device, by absolute time.
struct History {
  // The time of device frame 0 of the run that fills this history; it lets a run with another
  // start time or rate find the matching frame.
  Instant t0{};
  double rate = 48000;
  std::uint32_t channels = 0;
  std::int64_t start = 0;                  // device frame index of frames.front()
  std::vector<std::vector<float>> frames;  // per channel
};

// Kept with the device that hears the echo; `from` is the device whose output is heard.
struct Echo {
  ObjectID from;
  float gain;
};

// A device's settings and its recorded output. They are kept apart from Run so that they survive
// between runs and can be set before any client exists.
struct DeviceConfig {
  Source source;
  std::uint32_t buffer = kDefaultBufferSize;
  std::vector<Echo> echoes;
  bool recording = false;
  Recording output;
  std::filesystem::path record_file;
  std::shared_ptr<History> history;  // set while another device couples to this one's output
  // Replaces the source (a tap's aggregate device).
  std::function<void(std::int64_t, std::uint32_t, std::uint32_t, float*)> mixer;
};

// One device's IO from its first client to its last. Rate, channel counts and period are fixed at
// the start, so buffers sized then fit every cycle; a new buffer size waits for the next run.
struct Run {
  ObjectID device = kUnknownObject;
  double rate = 48000;
  std::uint32_t out_channels = 0, in_channels = 0, period = kDefaultBufferSize;
  bool loopback = false;
  std::unique_ptr<DeviceIO> plugin;
  Instant t0{};

  std::mutex cycle;  // held across one cycle: removing a client waits out the cycle in progress
  std::vector<std::shared_ptr<Client>> clients;
  // Interleaved blocks of one period: the sum of the outputs, the device's input, the plug-in's
  // copy of the mix, and the copy of the input handed to a client.
  std::vector<float> mix, input, play, block;
  // The sum of the 16-bit clients' samples as integers, kept beside the float mix so a recording
  // can show them without conversion.
  std::vector<std::int32_t> exact;
  // Stays set for the rest of the run once a 16-bit client has joined, even after that client
  // leaves.
  bool any_integer = false;

  std::shared_ptr<Waitable> wake = Waitable::create();
  bool stop = false;  // under wake's mutex
  std::thread thread;

  std::atomic<std::int64_t> cycles{0};
  std::mutex done_mutex;
  std::condition_variable done_cv;

  // The time from t0 to the start of cycle k. It is computed from k instead of summed per cycle,
  // so rounding does not build up: k = 3 with 512 frames at 48000 Hz gives 32 ms.
  Duration offset(std::int64_t k) const {
    return Duration(static_cast<std::int64_t>(static_cast<long double>(k) * period * 1e9L / rate));
  }
};

float to_float(std::int16_t v) { return static_cast<float>(v) / 32768.0f; }
// Unsigned samples are centred on 32768: that value gives 0, 49152 gives 0.5 and 0 gives -1.
float to_float(std::uint16_t v) { return (static_cast<float>(v) - 32768.0f) / 32768.0f; }

}  // namespace

struct IOState {
  World& world;
  IOMode mode;
  mutable std::mutex mutex;  // before any Run::cycle, never after
  std::map<ObjectID, DeviceConfig> devices;
  std::map<ObjectID, std::shared_ptr<Run>> runs;
  std::map<IOClientId, std::shared_ptr<Client>> clients;
  IOClientId next_client = 1;
  struct CallRule {
    World::RuleId id;
    std::string call, text;
    ObjectID object;
    int times;
  };
  // Searched in order of insertion, so the oldest matching rule answers first. A negative `times`
  // never runs out.
  std::vector<CallRule> call_rules;

  IOState(World& w, IOMode m) : world(w), mode(m) {}

  std::shared_ptr<Run> start_run_locked(ObjectID device, DeviceConfig& config);
  void run_cycle(Run& run, std::int64_t k, Instant at);
  void thread_main(std::shared_ptr<Run> run);
  static void stop_run(Run& run);
  IOClientId add_client(ObjectID device, std::shared_ptr<Client> client);
  void unplugged(ObjectID device);
  void shutdown();
  void save_recordings();
};

namespace {

// Judges a direction by its first stream. A failed read counts as 0 channels, which add_client
// treats as a device without such streams.
std::uint32_t stream_channels(ObjectID device, FourCC scope) {
  std::vector<ObjectID> streams;
  if (get_list(device, {sel::kStreams, scope}, streams) != status::kOk || streams.empty()) return 0;
  StreamFormat f;
  if (get_format(streams.front(), {sel::kStreamFormat}, f) != status::kOk) return 0;
  return f.channels_per_frame;
}

}  // namespace

// Needs `mutex` held. It builds the run without entering it in `runs` or starting its thread;
// add_client does both, since it may still reject the client.
std::shared_ptr<Run> IOState::start_run_locked(ObjectID device, DeviceConfig& config) {
  auto run = std::make_shared<Run>();
  run->device = device;
  run->period = config.buffer;
  run->loopback = world.is_loopback(device);
  if (world.plugin_of(device)) {
    run->plugin = std::make_unique<DeviceIO>(world, device);
    run->rate = run->plugin->sample_rate();
    run->out_channels = run->in_channels = run->plugin->channels();
  } else {
    double rate = 0;
    // An unreadable or non-positive rate leaves the default of 48000, so later divisions by the
    // rate stay valid.
    if (get_f64(device, {sel::kNominalSampleRate}, rate) == status::kOk && rate > 0) run->rate = rate;
    run->out_channels = stream_channels(device, scope::kOutput);
    run->in_channels = stream_channels(device, scope::kInput);
    // A loopback device without input streams can still be captured: it offers as many input
    // channels as it has outputs.
    if (run->in_channels == 0 && run->loopback) run->in_channels = run->out_channels;
  }
  run->t0 = audio_clock().now();
  run->mix.assign(std::size_t(run->period) * run->out_channels, 0.0f);
  run->play.assign(run->mix.size(), 0.0f);
  run->exact.assign(run->mix.size(), 0);
  run->input.assign(std::size_t(run->period) * run->in_channels, 0.0f);
  run->block.assign(run->input.size(), 0.0f);
  // Converted once here, so a cycle can fetch samples by plain frame index.
  config.source = config.source.at_rate(run->rate);
  // The new run counts frames from 0 again with a new t0, so frames of an earlier run would be
  // found at wrong times. The object itself is reused.
  if (config.history) {
    *config.history = History{};
    config.history->t0 = run->t0;
    config.history->rate = run->rate;
    config.history->channels = run->out_channels;
    config.history->frames.assign(run->out_channels, {});
  }
  return run;
}

// Joins the device's run or creates one. `fresh` is set just for the caller that created it, and
// that caller starts the thread after the client is in place. Throws for an unknown device or a
// missing direction.
IOClientId IOState::add_client(ObjectID device, std::shared_ptr<Client> client) {
  std::shared_ptr<Run> fresh;
  IOClientId id;
  {
    std::lock_guard lock(mutex);
    if (!world.exists(device)) throw std::invalid_argument("IO: no such device");
    auto& config = devices[device];
    auto it = runs.find(device);
    std::shared_ptr<Run> run;
    if (it == runs.end()) {
      run = fresh = start_run_locked(device, config);
      runs[device] = run;
    } else {
      run = it->second;
    }
    const bool ok = client->output ? run->out_channels > 0 : run->in_channels > 0 || run->plugin != nullptr;
    if (!ok) {
      // A new run has no client yet; left in the map it would make the device count as running.
      if (fresh) runs.erase(device);
      throw std::invalid_argument(fmt::format("IO: the device has no {} streams", client->output ? "output" : "input"));
    }
    id = client->id = next_client++;
    client->device = device;
    if (client->output) {
      // One period in the client's own format: 512 stereo frames of F32 take 4096 bytes, of a
      // 16-bit type 2048.
      std::size_t bytes = client->out.type == SampleType::F32 ? 4 : 2;
      client->scratch.assign(std::size_t(run->period) * client->out.channels * bytes, std::byte{0});
      if (client->out.type != SampleType::F32) run->any_integer = true;
    }
    // Waits for a cycle in progress, because the cycle iterates over this vector.
    std::lock_guard cycle(run->cycle);
    run->clients.push_back(client);
    clients[id] = client;
  }
  const std::string& label = client->output ? client->out.label : client->in.label;
  client->resource = world.open_resource(label.empty() ? fmt::format("IO client {} of device {}", id, device) : label);
  // The thread keeps its Run alive through the shared pointer but uses this IOState by plain
  // pointer, so stop_run must join it before the state goes.
  if (fresh && mode == IOMode::Threaded) fresh->thread = std::thread([this, fresh] { thread_main(fresh); });
  return id;
}

// Call it without IOState::mutex or Run::cycle and not from the run's own thread: the join waits
// for a cycle that may need either lock.
void IOState::stop_run(Run& run) {
  {
    // Setting the flag under the waiter's mutex means the thread cannot check it, miss the
    // notification and then sleep until the deadline.
    std::lock_guard lock(run.wake->mutex());
    run.stop = true;
    run.wake->notify_all();
  }
  if (run.thread.joinable()) run.thread.join();
  // Released after the join, since a last cycle may still be using the plug-in.
  run.plugin.reset();
}

void IOState::thread_main(std::shared_ptr<Run> run) {
  for (std::int64_t k = 0;; ++k) {
    // A cycle runs when its block ends, so the first one at 512 frames and 48000 Hz is due about
    // 10.7 ms after t0. A late cycle does not move later deadlines, which depend on k alone.
    const Instant due = run->t0 + run->offset(k + 1);
    {
      std::unique_lock lock(run->wake->mutex());
      if (run->wake->wait_until(lock, due, [&] { return run->stop; })) return;
    }
    run_cycle(*run, k, due);
  }
}

// Takes `mutex` for the settings, drops it, takes `cycle` for the clients, drops that and takes
// `mutex` again, so the two are never nested here. Client callbacks run with `cycle` held: one
// that removed a client of its own device would wait for itself.
void IOState::run_cycle(Run& run, std::int64_t k, Instant at) {
  const std::uint32_t n = run.period;
  // The device frame at which this block begins: cycle 3 of 512 frames starts at 1536.
  const std::int64_t first = k * n;
  // Before the cycle: the device's own input, from its source and the outputs coupled into it.
  std::fill(run.input.begin(), run.input.end(), 0.0f);
  {
    std::lock_guard lock(mutex);
    auto& config = devices[run.device];
    // The mixer runs with `mutex` held and so must not call World functions that take it. Plug-in
    // and loopback devices get no source samples here; their input follows further down.
    if (config.mixer)
      config.mixer(first, n, run.in_channels, run.input.data());
    else if (!run.plugin && !run.loopback)
      for (std::uint32_t i = 0; i < n; ++i)
        for (std::uint32_t c = 0; c < run.in_channels; ++c)
          run.input[std::size_t(i) * run.in_channels + c] = config.source.sample(first + i, c, run.rate);
    for (auto& e : config.echoes) {
      auto from = devices.find(e.from);
      // The coupled device may have no settings or history left, and a history stays without
      // channels until that device has run. In those cases the echo is silent.
      if (from == devices.end() || !from->second.history) continue;
      const History& h = *from->second.history;
      if (h.channels == 0 || h.frames.empty()) continue;
      // The coupled output is heard one cycle late: that block has been played by then.
      const double shift = std::chrono::duration<double>(run.t0 - h.t0).count() * h.rate;
      for (std::uint32_t i = 0; i < n; ++i) {
        // Translates this device's frame into the other's frame index. If this run started 1 s
        // later, both at 48000 Hz, the shift is 48000; frame 1024 then reads 48000 + 1024 - 512 =
        // 48512.
        const auto j =
            static_cast<std::int64_t>(std::llround(shift + static_cast<double>(first + i) * h.rate / run.rate)) -
            static_cast<std::int64_t>(n);
        // Frames already trimmed or not yet played add nothing.
        if (j < h.start || j >= h.start + static_cast<std::int64_t>(h.frames[0].size())) continue;
        for (std::uint32_t c = 0; c < run.in_channels; ++c)
          run.input[std::size_t(i) * run.in_channels + c] +=
              e.gain * h.frames[std::min(c, h.channels - 1)][static_cast<std::size_t>(j - h.start)];
      }
    }
  }
  std::vector<std::shared_ptr<Client>> recorders;
  {
    std::lock_guard cycle(run.cycle);
    if (run.plugin) run.plugin->record(at, run.input.data(), n);
    std::fill(run.mix.begin(), run.mix.end(), 0.0f);
    if (run.any_integer) std::fill(run.exact.begin(), run.exact.end(), 0);
    for (auto& c : run.clients) {
      // The acquire pairs with the release in start_io_client, so the callback sees what was
      // prepared before the start.
      if (!c->output || c->dead || !c->started.load(std::memory_order_acquire)) continue;
      {
        realtime::Scope mark;
        c->out.render(c->scratch.data(), n);
      }
      // Channels are matched by number without up- or downmixing: a mono client sounds on channel
      // 0 alone, and a client's surplus channels are dropped.
      const std::uint32_t cc = c->out.channels, dc = run.out_channels, m = std::min(cc, dc);
      for (std::uint32_t i = 0; i < n; ++i)
        for (std::uint32_t ch = 0; ch < m; ++ch) {
          // The two blocks have different strides: frame 2, channel 1 of a stereo client on a
          // 6-channel device goes from index 5 to index 13.
          const std::size_t src = std::size_t(i) * cc + ch, dst = std::size_t(i) * dc + ch;
          switch (c->out.type) {
            case SampleType::F32:
              run.mix[dst] += reinterpret_cast<const float*>(c->scratch.data())[src];
              break;
            case SampleType::I16: {
              auto v = reinterpret_cast<const std::int16_t*>(c->scratch.data())[src];
              run.mix[dst] += to_float(v);
              run.exact[dst] += v;
              break;
            }
            case SampleType::U16: {
              auto v = reinterpret_cast<const std::uint16_t*>(c->scratch.data())[src];
              run.mix[dst] += to_float(v);
              // Added raw, without centring: unsigned silence counts as 32768 in `exact` but as 0
              // in the float mix.
              run.exact[dst] += v;
              break;
            }
          }
        }
    }
    // The plug-in gets a copy because loopback, recordings and echo history still read `mix`
    // afterwards.
    if (run.plugin) {
      std::copy(run.mix.begin(), run.mix.end(), run.play.begin());  // the plug-in may work in place
      run.plugin->play(at, run.play.data(), n);
    }
    // Must follow the rendering of all output clients, so that captures hear this very cycle's
    // mix. It adds to the input, which may already hold echoes.
    if (run.loopback)
      for (std::uint32_t i = 0; i < n; ++i)
        for (std::uint32_t c = 0; c < run.in_channels; ++c)
          run.input[std::size_t(i) * run.in_channels + c] +=
              run.out_channels ? run.mix[std::size_t(i) * run.out_channels + std::min(c, run.out_channels - 1)] : 0.0f;
    for (auto& c : run.clients) {
      if (c->output || c->dead) continue;
      if (c->internal) {
        recorders.push_back(c);
        continue;
      }
      std::copy(run.input.begin(), run.input.end(), run.block.begin());  // one client cannot alter another's
      realtime::Scope mark;
      c->in.capture(run.block.data(), n, run.in_channels);
    }
    for (auto& c : recorders) {
      std::lock_guard rec(*c->recording_mutex);
      auto& r = *c->recording;
      // A recorder joins before record_from sizes its channels; it records from the next cycle.
      if (r.samples.size() < run.in_channels) continue;
      for (std::uint32_t i = 0; i < n; ++i)
        for (std::uint32_t ch = 0; ch < run.in_channels; ++ch)
          r.samples[ch].push_back(run.input[std::size_t(i) * run.in_channels + ch]);
    }
  }
  // After the cycle: what the device emitted, for recorders and couplings.
  {
    // The settings are looked up again because the lock was released in between and the entry may
    // have been erased.
    std::lock_guard lock(mutex);
    auto& config = devices[run.device];
    if (config.recording) {
      auto& r = config.output;
      if (r.samples.size() != run.out_channels) {
        r.rate = run.rate;
        r.channels = run.out_channels;
        r.samples.resize(run.out_channels);
      }
      // When the first 16-bit client joins after recording began, the frames already recorded are
      // filled with zeros so both lists stay aligned: 10 earlier cycles of 512 frames give 5120
      // zeros.
      if (run.any_integer && r.exact.size() != run.out_channels) {
        r.exact.assign(run.out_channels, std::vector<std::int32_t>(r.samples.empty() ? 0 : r.samples[0].size(), 0));
      }
      for (std::uint32_t i = 0; i < n; ++i)
        for (std::uint32_t ch = 0; ch < run.out_channels; ++ch) {
          r.samples[ch].push_back(run.mix[std::size_t(i) * run.out_channels + ch]);
          // A later run without 16-bit clients still appends, with zeros, so the lengths keep
          // matching.
          if (!r.exact.empty()) r.exact[ch].push_back(run.exact[std::size_t(i) * run.out_channels + ch]);
        }
    }
    // The channel check keeps a history that no run has prepared from being indexed.
    if (config.history && config.history->channels == run.out_channels && run.out_channels > 0) {
      auto& h = *config.history;
      for (std::uint32_t ch = 0; ch < run.out_channels; ++ch)
        for (std::uint32_t i = 0; i < n; ++i) h.frames[ch].push_back(run.mix[std::size_t(i) * run.out_channels + ch]);
      // A second of output is plenty for a coupling that is one cycle late.
      const auto keep = static_cast<std::size_t>(run.rate) + n;
      // Trimming waits until twice the kept length is exceeded, so the costly erase is rare. At
      // 48000 Hz and 512 frames, 48512 frames are kept; at 97280 the oldest 48768 go and `start`
      // advances by as many.
      if (h.frames[0].size() > 2 * keep) {
        const auto drop = h.frames[0].size() - keep;
        for (auto& f : h.frames) f.erase(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(drop));
        h.start += static_cast<std::int64_t>(drop);
      }
    }
  }
  // Published after recordings and history are stored, so whoever sees the count finds the cycle's
  // data there. Passing through done_mutex before notifying prevents await_io from missing the
  // wake-up between its check and its sleep.
  run.cycles.store(k + 1, std::memory_order_release);
  { std::lock_guard done(run.done_mutex); }
  run.done_cv.notify_all();
}

// Ends the device's run and tells its clients. They stay registered by ID, so their owners must
// still remove them to close their resources.
void IOState::unplugged(ObjectID device) {
  std::shared_ptr<Run> run;
  std::vector<std::shared_ptr<Client>> gone;
  {
    std::lock_guard lock(mutex);
    auto it = runs.find(device);
    if (it != runs.end()) {
      run = it->second;
      runs.erase(it);
      std::lock_guard cycle(run->cycle);
      for (auto& c : run->clients) {
        c->dead = true;
        gone.push_back(c);
      }
      run->clients.clear();
    }
    // Drops couplings that listen to the device, in every other device's settings.
    for (auto& [from_id, config] : devices)
      std::erase_if(config.echoes, [&](const Echo& e) { return e.from == device; });
  }
  if (run) stop_run(*run);
  // Called after the thread has ended and with no lock held, so a handler may remove its client.
  for (auto& c : gone) {
    auto& on_error = c->output ? c->out.on_error : c->in.on_error;
    if (on_error) on_error(kDeviceGoneText);
  }
}

// Stops every run without calling on_error, then writes the files; by then the joined threads have
// stored their last cycles.
void IOState::shutdown() {
  std::map<ObjectID, std::shared_ptr<Run>> left;
  {
    std::lock_guard lock(mutex);
    left.swap(runs);
    for (auto& [id, run] : left) {
      std::lock_guard cycle(run->cycle);
      for (auto& c : run->clients) c->dead = true;
      run->clients.clear();
    }
  }
  for (auto& [id, run] : left) stop_run(*run);
  save_recordings();
}

void IOState::save_recordings() {
  // Copied under the lock and written outside it, so a running device's IO is not held up by the disk.
  std::vector<std::pair<std::filesystem::path, Recording>> files;
  {
    std::lock_guard lock(mutex);
    for (auto& [id, config] : devices) {
      if (config.record_file.empty()) continue;
      auto r = config.output;
      // A device that never played still gets a file, with one empty channel at 48000 Hz.
      if (r.channels == 0) {
        r.rate = 48000;
        r.channels = 1;
        r.samples.resize(1);
      }
      files.emplace_back(config.record_file, std::move(r));
    }
  }
  for (auto& [file, r] : files) {
    // A failed file is reported and skipped, so the remaining ones are still written and shutdown
    // goes on.
    try {
      write_wav(file, r);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "simulated audio: %s\n", e.what());
    }
  }
}

// ---- World's calls

void World::io_configure(ObjectID device, const DeviceSpec& spec) {
  // set_source and record_output lock the mutex themselves, so it is taken here only after they
  // return.
  if (spec.source) set_source(device, *spec.source);
  if (!spec.record_file.empty()) {
    record_output(device);
    std::lock_guard lock(io_->mutex);
    io_->devices[device].record_file = spec.record_file;
  }
}

void World::io_unplugged(ObjectID device) { io_->unplugged(device); }

void World::io_shutdown() { io_->shutdown(); }

void World::save_recordings() { io_->save_recordings(); }

// An empty mixer erases the device's whole entry, including its source, buffer size, couplings and
// recorded output.
void World::io_set_mixer(ObjectID device, Mixer mixer) {
  std::lock_guard lock(io_->mutex);
  if (mixer)
    io_->devices[device].mixer = std::move(mixer);
  else
    io_->devices.erase(device);
}

IOClientId World::add_output_client(ObjectID device, OutputClient client) {
  auto c = std::make_shared<Client>();
  c->output = true;
  // Read before the move in the next statement empties `client`.
  c->started.store(client.started);
  c->out = std::move(client);
  return io_->add_client(device, std::move(c));
}

IOClientId World::add_input_client(ObjectID device, InputClient client) {
  auto c = std::make_shared<Client>();
  c->output = false;
  c->in = std::move(client);
  return io_->add_client(device, std::move(c));
}

void World::start_io_client(IOClientId id) {
  std::lock_guard lock(io_->mutex);
  auto it = io_->clients.find(id);
  if (it != io_->clients.end()) it->second->started.store(true, std::memory_order_release);
}

// Once this returns, no callback of the client is running or will follow, since taking `cycle`
// waits out the current one. Unknown or already removed IDs are ignored.
void World::remove_io_client(IOClientId id) {
  std::shared_ptr<Run> stopped;
  std::shared_ptr<Client> client;
  {
    std::lock_guard lock(io_->mutex);
    auto it = io_->clients.find(id);
    if (it == io_->clients.end()) return;
    client = it->second;
    io_->clients.erase(it);
    auto run = io_->runs.find(client->device);
    // A dead client has already left its run, and a run found under the same device would be a
    // different one.
    if (run != io_->runs.end() && !client->dead) {
      std::lock_guard cycle(run->second->cycle);
      std::erase(run->second->clients, client);
      if (run->second->clients.empty()) {
        stopped = run->second;
        io_->runs.erase(run);
      }
    }
  }
  if (stopped) IOState::stop_run(*stopped);
  // The resource is closed only while this world is the installed one.
  if (current() == this) close_resource(client->resource);
}

bool World::io_running(ObjectID device) const {
  std::lock_guard lock(io_->mutex);
  return io_->runs.count(device) != 0;
}

std::int64_t World::io_cycles(ObjectID device) const {
  std::lock_guard lock(io_->mutex);
  auto it = io_->runs.find(device);
  return it == io_->runs.end() ? 0 : it->second->cycles.load(std::memory_order_acquire);
}

// Runs the cycles on the calling thread without waiting for the clock. The shared pointer keeps
// the run valid if its last client is removed meanwhile.
void World::step_io(ObjectID device, int cycles) {
  if (io_->mode != IOMode::Stepped) throw std::logic_error("step_io needs a world in stepped IO mode");
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(io_->mutex);
    auto it = io_->runs.find(device);
    if (it == io_->runs.end()) throw std::invalid_argument("step_io: the device runs no IO");
    run = it->second;
  }
  for (int i = 0; i < cycles; ++i) {
    // Numbering continues from earlier calls: after 5 cycles the next is k = 5, stamped with its
    // end at offset(6).
    const auto k = run->cycles.load(std::memory_order_acquire);
    io_->run_cycle(*run, k, run->t0 + run->offset(k + 1));
  }
}

// Waits until the cycles due at the present audio time have finished. False when the device runs
// no IO or the wall limit passes first.
bool World::await_io(ObjectID device, std::chrono::milliseconds wall_limit) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(io_->mutex);
    auto it = io_->runs.find(device);
    if (it == io_->runs.end()) return false;
    run = it->second;
  }
  const auto now = audio_clock().now();
  // Cycle k (from 1) falls due at t0 + k periods.
  std::int64_t due = 0;
  if (now > run->t0) {
    // The division gives an estimate, which the loops correct against offset(), the formula the
    // thread's deadlines use. At 48000 Hz and 512 frames, 25 ms is 1200 frames, so 2 cycles are
    // due.
    due = static_cast<std::int64_t>(static_cast<long double>((now - run->t0).count()) * run->rate / 1e9L / run->period);
    while (run->offset(due + 1) <= now - run->t0) ++due;
    while (due > 0 && run->offset(due) > now - run->t0) --due;
  }
  std::unique_lock lock(run->done_mutex);
  return run->done_cv.wait_for(lock, wall_limit, [&] { return run->cycles.load(std::memory_order_acquire) >= due; });
}

void World::set_source(ObjectID device, Source source) {
  std::lock_guard lock(io_->mutex);
  auto& config = io_->devices[device];
  auto run = io_->runs.find(device);
  // A running device needs the conversion now, since its start has passed. Frame counting goes on,
  // so samples set mid-run are heard from the current index, not from their first frame.
  config.source = run == io_->runs.end() ? std::move(source) : source.at_rate(run->second->rate);
}

// The history is created on the first coupling and shared by later ones. Coupling the same pair
// again adds a second echo, so the gains add up.
void World::couple_echo(ObjectID from_output, ObjectID to_input, float gain) {
  std::lock_guard lock(io_->mutex);
  auto& from = io_->devices[from_output];
  if (!from.history) {
    from.history = std::make_shared<History>();
    auto run = io_->runs.find(from_output);
    if (run != io_->runs.end()) {
      from.history->t0 = run->second->t0;
      from.history->rate = run->second->rate;
      from.history->channels = run->second->out_channels;
      from.history->frames.assign(run->second->out_channels, {});
      // History begins at the present position: after 10 cycles of 512 frames, `start` is 5120 and
      // earlier frames read as silence.
      from.history->start = run->second->cycles.load() * run->second->period;
    }
  }
  io_->devices[to_input].echoes.push_back({from_output, gain});
}

// Zero is refused because cycles of no length would never advance in time. The size applies from
// the next run on.
void World::set_buffer_size(ObjectID device, std::uint32_t frames) {
  if (frames == 0) throw std::invalid_argument("set_buffer_size: 0 frames");
  std::lock_guard lock(io_->mutex);
  io_->devices[device].buffer = frames;
}

std::uint32_t World::buffer_size(ObjectID device) const {
  std::lock_guard lock(io_->mutex);
  auto it = io_->devices.find(device);
  return it == io_->devices.end() ? kDefaultBufferSize : it->second.buffer;
}

void World::record_output(ObjectID device) {
  std::lock_guard lock(io_->mutex);
  io_->devices[device].recording = true;
}

Recording World::output_recording(ObjectID device) const {
  std::lock_guard lock(io_->mutex);
  auto it = io_->devices.find(device);
  return it == io_->devices.end() ? Recording{} : it->second.output;
}

// Joins first, because only the run knows the rate and channel count, then sizes the recording.
// Those values are fixed for the run, so they are read without its lock.
IOClientId World::record_from(ObjectID device) {
  auto c = std::make_shared<Client>();
  c->output = false;
  c->internal = true;
  c->recording_mutex = std::make_shared<std::mutex>();
  c->recording = std::make_shared<Recording>();
  c->in.label = fmt::format("recorder of device {}", device);
  auto recording = c->recording;
  auto id = io_->add_client(device, c);
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(io_->mutex);
    run = io_->runs.at(device);
  }
  std::lock_guard rec(*c->recording_mutex);
  recording->rate = run->rate;
  recording->channels = run->in_channels;
  recording->samples.resize(run->in_channels);
  return id;
}

// Copies under the recording's own mutex, so a long copy does not hold up other devices. An
// unplugged recorder stays readable until it is removed; an unknown ID or an ordinary client gives
// an empty recording.
Recording World::input_recording(IOClientId recorder) const {
  std::shared_ptr<Client> c;
  {
    std::lock_guard lock(io_->mutex);
    auto it = io_->clients.find(recorder);
    if (it == io_->clients.end() || !it->second->recording) return {};
    c = it->second;
  }
  std::lock_guard rec(*c->recording_mutex);
  return *c->recording;
}

// The world's mutex is released before the IO mutex is taken, so the two are not nested here.
// kUnknownObject makes the rule apply to every object.
World::RuleId World::fail_call(std::string call, std::string text, ObjectID object, int times) {
  RuleId id;
  {
    std::lock_guard lock(mutex_);
    id = next_rule_++;
  }
  std::lock_guard lock(io_->mutex);
  io_->call_rules.push_back({id, std::move(call), std::move(text), object, times});
  return id;
}

// Uses up one count of the first matching rule and returns its text. Erasing invalidates the
// iterator, hence the copied text and the immediate return.
std::optional<std::string> World::take_call_fault(std::string_view call, ObjectID object) {
  std::lock_guard lock(io_->mutex);
  for (auto it = io_->call_rules.begin(); it != io_->call_rules.end(); ++it) {
    if (it->call != call || it->times == 0 || (it->object != kUnknownObject && it->object != object)) continue;
    std::string text = it->text;
    if (it->times > 0 && --it->times == 0) io_->call_rules.erase(it);
    return text;
  }
  return std::nullopt;
}

// Defined here because deleting needs the complete IOState type.
void World::IOStateDeleter::operator()(IOState* state) const noexcept { delete state; }

IOState* make_io_state(World& world, IOMode mode) { return new IOState(world, mode); }

}  // namespace platform::audio
