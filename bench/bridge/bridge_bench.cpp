// Latency and load of a running bridge: the whole bridge (real audio layer, feeders, playback
// writer, monitors, the lifecycle and microphone commands) on the simulated world at wall-clock
// speed with the product's own timings, and stand-in engines in place of the services.
//
// Figures, printed, never asserted:
//   outgoing delay  the microphone device's cycle that carried a voice onset, to the engine's
//                   receipt of the first chunk holding it (where a real engine writes its socket)
//   incoming delay  the engine handing over its last received audio as a clip, to the first
//                   cycle of the virtual microphone that carries it
//   CPU             process CPU time over the run, in both directions, minus a baseline of the
//                   same simulated world (meeting playing, microphone speaking, a recorder on the
//                   virtual microphone) with no bridge, both as a share of one core
//   memory          resident size and heap in use before and after ten start/stop cycles
//
// Usage: ov_bridge_bench [--seconds N] (the CPU run's length, 60 by default). The audio system's
// own log lines go to standard error.

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture/capture.hpp"
#include "commands/groups.hpp"
#include "commands/lifecycle.hpp"
#include "diagnostics/log.hpp"
#include "lib/audio_backend.hpp"
#include "pipeline/orchestrator/bridge_start.hpp"
#include "platform/audio/clock.hpp"
#include "platform/audio/hal.hpp"
#include "platform/audio/io.hpp"
#include "platform/audio/scenario.hpp"
#include "platform/audio/world.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/headless/headless.hpp"
#include "state/app_state.hpp"
#include "support/pipeline/fake_bridge_services.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace orc = pipeline::orchestrator;
namespace pa = platform::audio;
namespace wv = platform::webview;
using wv::Json;

constexpr float kOnset = 0.02f;   // a block or chunk louder than this carries the voice
constexpr float kQuiet = 0.002f;  // quieter than this is silence
constexpr std::uint32_t kToneMs = 150;

float peak(const float* s, std::size_t n) {
  float p = 0;
  for (std::size_t i = 0; i < n; ++i) p = std::max(p, std::abs(s[i]));
  return p;
}

// Onsets seen on one side, as wall-clock instants; a new onset needs silence before it.
class Onsets {
 public:
  void observe(float level, Clock::time_point at) {
    std::lock_guard lock(mu_);
    if (level > kOnset && quiet_) {
      times_.push_back(at);
      quiet_ = false;
    } else if (level < kQuiet) {
      quiet_ = true;
    }
  }
  std::vector<Clock::time_point> take() {
    std::lock_guard lock(mu_);
    return std::exchange(times_, {});
  }

 private:
  std::mutex mu_;
  bool quiet_ = true;
  std::vector<Clock::time_point> times_;
};

// What the stand-in engine saw and did.
struct EngineLog {
  Onsets heard;  // first chunk of each voice onset
  std::mutex mu;
  std::vector<Clock::time_point> answered;  // when each answer clip was handed over
  std::vector<Clock::time_point> queued;    // when the feeder queued each onset's chunk
  std::atomic<std::uint64_t> chunks{0};
};

std::vector<float> tone(double hz, std::size_t samples, std::uint32_t rate) {
  std::vector<float> c(samples);
  for (std::size_t i = 0; i < samples; ++i) c[i] = 0.3f * float(std::sin(2 * std::numbers::pi * hz * double(i) / rate));
  return c;
}

// A realtime session that answers each voice onset at once with a short tone: the answer is the
// service's last audio byte so far, so its hand-over is where the incoming delay starts.
rt::Task<void> answering_session(std::shared_ptr<EngineLog> log, pipeline::live_audio::Receiver input, orc::ClipTx clip,
                                 std::uint32_t output_rate) {
  bool quiet = true;
  while (auto chunk = co_await input.recv()) {
    const auto now = Clock::now();
    log->chunks.fetch_add(1);
    const float level = peak(chunk->samples.data(), chunk->samples.size());
    log->heard.observe(level, now);
    if (level > kOnset && quiet) {
      auto answer = tone(440, output_rate * kToneMs / 1000, output_rate);
      {
        std::lock_guard lock(log->mu);
        log->queued.push_back(chunk->queued_at);
        log->answered.push_back(Clock::now());
      }
      clip.send(std::move(answer));
      quiet = false;
    } else if (level < kQuiet) {
      quiet = true;
    }
  }
}

// The caption runner reads the meeting's audio and drops it. Like a real runner it first waits
// (a real one connects): its first read must not run inside the feeder's spawn of it.
rt::Task<void> draining_captions(pipeline::live_audio::Receiver input) {
  co_await rt::sleep(std::chrono::milliseconds(1));
  while (auto chunk = co_await input.recv()) chunk.reset();
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long status_field(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(name) + ":";
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return -1;
}
long rss_kib() { return status_field("VmRSS"); }

double heap_kib() {
  malloc_trim(0);
  return double(mallinfo2().uordblks) / 1024.0;
}

struct Stats {
  std::size_t n = 0;
  double median = 0, p90 = 0, max = 0;
};

Stats stats(std::vector<double> v) {
  Stats s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.median = v[v.size() / 2];
  s.p90 = v[std::min(v.size() - 1, v.size() * 9 / 10)];
  s.max = v.back();
  return s;
}

// Pairs each cause with the first effect after it (and before the next cause), in milliseconds.
std::vector<double> delays(const std::vector<Clock::time_point>& causes,
                           const std::vector<Clock::time_point>& effects) {
  std::vector<double> out;
  for (std::size_t i = 0; i < causes.size(); ++i) {
    const auto limit = i + 1 < causes.size() ? causes[i + 1] : Clock::time_point::max();
    for (auto e : effects)
      if (e >= causes[i] && e < limit) {
        out.push_back(std::chrono::duration<double, std::milli>(e - causes[i]).count());
        break;
      }
  }
  return out;
}

struct Bench {
  test_support::TempDir temp{"ov-bridge-bench"};
  pa::World world{world_options()};
  std::shared_ptr<state::AppState> st = std::make_shared<state::AppState>(&audio::capture::wait_for_release);
  test_support::FakeBridgeServices engines;
  std::shared_ptr<EngineLog> engine_log = std::make_shared<EngineLog>();
  std::shared_ptr<commands::Table> table = std::make_shared<commands::Table>();
  wv::headless::HeadlessBackend* backend = nullptr;
  std::optional<wv::App> app;
  pa::hal::ObjectID mic = 0, vmic = 0;
  Onsets mic_onsets, vmic_onsets;
  std::vector<pa::IOClientId> watchers;

  static pa::WorldOptions world_options() {
    pa::WorldOptions o;
    o.clock = pa::ClockMode::Real;
    o.on_leaks = [](const std::vector<std::string>& leaks) {
      for (auto& l : leaks) std::fprintf(stderr, "left open at teardown: %s\n", l.c_str());
    };
    return o;
  }

  Bench() {
    const auto dir = temp.path();
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    // The program's log goes to a file, so standard output carries the figures alone.
    diagnostics::init_logging({.folder = dir / "logs", .product_name = "Orvenna", .clock = {}, .to_stdout = false});
    pa::load_scenario(world, pa::default_scenario(), ".");
    mic = world.device_by_uid("BuiltInMicrophoneDevice");
    vmic = world.device_by_uid("OrvennaMicrophone_UID");
    world.set_source(mic, pa::Source());
    world.privacy().set_microphone_status(pa::mic_status::kAuthorized);

    commands::register_lifecycle(*table);
    commands::register_bridge_start(*table);
    commands::register_mic(*table);
    auto owned = std::make_unique<wv::headless::HeadlessBackend>();
    backend = owned.get();
    wv::Builder b;
    b.paths({dir / "data", dir / "cache", dir / "logs", dir / "tmp", dir / "res", dir / "run"});
    b.manage(st);
    b.manage(services());
    b.manage(lib::audio_backend());
    b.manage(commands::BridgeStarter{[](settings::Settings s, wv::AppHandle a, std::uint64_t g) {
      return orc::BridgeHandle::start(std::move(a), std::move(s), g);
    }});
    b.invoke_handler(commands::invoke_handler(table));
    wv::AppConfig config;
    config.identity = {"Bench", "0.1.0", "org.example.bench", "", "bench"};
    wv::WindowConfig main;
    main.label = "main";
    main.min_size = wv::Size{100, 100};
    wv::WindowConfig overlay;
    overlay.label = "overlay";
    overlay.visible = false;
    config.windows = {main, overlay};
    app.emplace(b.build(std::move(config), {}, std::move(owned)));

    // Watchers on the same device cycles the bridge hears and the meeting application records.
    watchers.push_back(
        world.add_input_client(mic, {[this](const float* block, std::uint32_t frames, std::uint32_t channels) {
                                       mic_onsets.observe(peak(block, std::size_t(frames) * channels), Clock::now());
                                     },
                                     {},
                                     "bench: microphone watcher"}));
    watchers.push_back(
        world.add_input_client(vmic, {[this](const float* block, std::uint32_t frames, std::uint32_t channels) {
                                        vmic_onsets.observe(peak(block, std::size_t(frames) * channels), Clock::now());
                                      },
                                      {},
                                      "bench: virtual microphone watcher"}));
  }

  ~Bench() {
    if (st->has_bridge()) invoke("bridge_stop");
    for (auto w : watchers) world.remove_io_client(w);
    audio::capture::wait_for_release();
    pa::sleep_for(2100ms);  // the release queue's own delayed blocks
    app.reset();
    diagnostics::shutdown_logging();
  }

  orc::BridgeServices services() {
    auto s = engines.services();
    s.run_openai_realtime = [log = engine_log](wv::AppHandle, std::string, std::string, std::string,
                                               std::optional<std::string>, pipeline::live_audio::Receiver input,
                                               orc::ClipTx clip, orc::SharedFlag, std::uint64_t,
                                               std::uint32_t output_rate, orc::Direction) {
      return answering_session(log, std::move(input), std::move(clip), output_rate);
    };
    s.run_soniox_captions = [](wv::AppHandle, std::string, std::string, std::string, std::string,
                               pipeline::live_audio::Receiver input, orc::SharedFlag,
                               std::uint64_t) { return draining_captions(std::move(input)); };
    return s;
  }

  Json invoke(const std::string& cmd, Json args = Json::object()) {
    auto r = backend->invoke("main", cmd, std::move(args), 60s);
    if (!r.ok) {
      std::fprintf(stderr, "ov_bridge_bench: %s failed: %s\n", cmd.c_str(), r.error.c_str());
      std::fflush(nullptr);
      std::_Exit(1);
    }
    return r.value;
  }

  // Starts a bridge that translates the user's voice and captions the meeting; returns its generation.
  std::uint64_t start() {
    const auto g = invoke("bridge_prepare")["generation"].get<std::uint64_t>();
    const Json settings = {{"incomingApp", "com.example.meeting"},
                           {"incomingMode", "captions-only"},
                           {"engine", "realtime-openai"},
                           {"openaiApiKey", "sk-bench"},
                           {"captionEngine", "soniox"},
                           {"sonioxApiKey", "bench-key"},
                           {"duckWhileSpeaking", false}};
    auto started = invoke("bridge_start", {{"settings", settings}, {"generation", g}});
    if (started["phase"] != "running") {
      std::fprintf(stderr, "ov_bridge_bench: the bridge did not run: %s\n", started.dump().c_str());
      std::fflush(nullptr);
      std::_Exit(1);
    }
    const auto generation = started["generation"].get<std::uint64_t>();
    invoke("bridge_set_mic_mode", {{"mode", "translate"}, {"generation", generation}});
    return generation;
  }

  // Stops and waits until the captures are released, the release queue's delayed blocks included.
  void stop() {
    invoke("bridge_stop");
    audio::capture::wait_for_release();
    pa::sleep_for(2100ms);
    // The headless pages keep every event they receive: the bench's memory, not the bridge's.
    backend->clear_events("main");
    backend->clear_events("overlay");
  }

  // The user speaks in bursts: `on` of voice, `off` of silence, `count` times.
  void speak_bursts(int count, std::chrono::milliseconds on, std::chrono::milliseconds off) {
    for (int i = 0; i < count; ++i) {
      world.set_source(mic, pa::Source::sine(300));
      std::this_thread::sleep_for(on);
      world.set_source(mic, pa::Source());
      std::this_thread::sleep_for(off);
    }
  }
};

void print_stats(const char* what, const Stats& s, const char* target) {
  std::printf("%-34s n=%-3zu median %6.1f ms  p90 %6.1f ms  max %6.1f ms   (%s)\n", what, s.n, s.median, s.p90, s.max,
              target);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N]\n", argv[0]);
      return 2;
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Bench bench;
  std::printf("bridge benchmark: simulated world at wall-clock speed, stand-in engines\n");

  // Memory first, on a fresh process: before any start, after the first cycle, after the tenth.
  const double heap_before = heap_kib();  // trims first, so the resident size after it is comparable
  const long rss_before = rss_kib();
  const long threads_before = status_field("Threads");
  long rss_first = 0, threads_first = 0;
  double heap_first = 0;
  for (int cycle = 1; cycle <= 10; ++cycle) {
    bench.start();
    bench.speak_bursts(2, 200ms, 300ms);
    bench.stop();
    if (cycle == 1) {
      heap_first = heap_kib();
      rss_first = rss_kib();
      threads_first = status_field("Threads");
    }
  }
  const double heap_after = heap_kib();
  const long rss_after = rss_kib();
  const long threads_after = status_field("Threads");
  (void)bench.mic_onsets.take();
  (void)bench.vmic_onsets.take();
  (void)bench.engine_log->heard.take();
  {
    std::lock_guard lock(bench.engine_log->mu);
    bench.engine_log->answered.clear();
  }

  // Baseline CPU: the same world running with no bridge (the microphone speaks, the meeting
  // plays, the watchers listen).
  const auto cpu_window = std::chrono::seconds(seconds);
  double cpu0 = cpu_seconds();
  auto t0 = Clock::now();
  bench.speak_bursts(int(cpu_window / 1000ms), 400ms, 600ms);
  const double baseline_share =
      (cpu_seconds() - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count() * 100.0;

  // A running bridge in both directions: voice bursts translated into the virtual microphone,
  // the meeting's audio into the caption runner. The same bursts give the delays.
  bench.start();
  std::this_thread::sleep_for(500ms);  // past the start's own work
  (void)bench.mic_onsets.take();
  (void)bench.vmic_onsets.take();
  (void)bench.engine_log->heard.take();
  cpu0 = cpu_seconds();
  t0 = Clock::now();
  bench.speak_bursts(int(cpu_window / 1000ms), 400ms, 600ms);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double bridge_share = (cpu_seconds() - cpu0) / wall * 100.0;
  std::this_thread::sleep_for(300ms);  // the last answer reaches the virtual microphone
  bench.stop();

  std::vector<Clock::time_point> answered, queued;
  {
    std::lock_guard lock(bench.engine_log->mu);
    answered = bench.engine_log->answered;
    queued = bench.engine_log->queued;
  }
  const auto mic = bench.mic_onsets.take();
  const auto outgoing = stats(delays(mic, bench.engine_log->heard.take()));
  const auto to_queue = stats(delays(mic, queued));
  const auto incoming = stats(delays(answered, bench.vmic_onsets.take()));

  std::printf("\n");
  print_stats("outgoing: mic sample -> engine", outgoing, "target <= 50 ms: one 20 ms chunk + 30 ms");
  print_stats("  of which mic sample -> feeder queue", to_queue, "capture buffers, conversion, 20 ms chunking");
  print_stats("incoming: engine audio -> vmic", incoming, "target <= 20 ms");
  std::printf("%-34s %.2f %% of one core over %.0f s (whole process %.2f %%, world alone %.2f %%)   (target < 3 %%)\n",
              "CPU: running bridge, both ways", bridge_share - baseline_share, wall, bridge_share, baseline_share);
  std::printf("%-34s RSS %ld -> %ld -> %ld KiB, heap in use %.0f -> %.0f -> %.0f KiB\n",
              "memory: before, 1st, 10th cycle", rss_before, rss_first, rss_after, heap_before, heap_first, heap_after);
  std::printf("%-34s RSS %+ld KiB, heap %+.0f KiB   (target: no growth)\n", "memory: growth cycles 1..10",
              rss_after - rss_first, heap_after - heap_first);
  std::printf("%-34s %ld -> %ld -> %ld\n", "threads: before, 1st, 10th cycle", threads_before, threads_first,
              threads_after);
  return 0;
}
