// Microphone capture start, retries, stop and engine release, on a scaled clock: 4 virtual seconds
// per wall second, so the 5 s first-buffer wait and the 2 s release cost about a second of wall time
// while a loaded machine (a parallel sanitizer run) still delivers a first buffer well inside it.
// Pauses are read from the virtual time of the log lines; only their lower bounds are firm, as a
// loaded machine stretches the scaled clock's view of everything in between.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/native/ov_audio.h"
#include "platform/audio/capture_session.hpp"
#include "platform/audio/engine.hpp"
#include "platform/audio/world.hpp"
#include "support/audio_world.hpp"

using namespace platform::audio;
using namespace std::chrono_literals;

namespace {

// A log line with the virtual uptime in seconds at which it was logged, so that pauses can be
// measured between lines.
struct Line {
  double at;
  std::string text;
};
// Guards g_lines, since lines may be logged by threads other than the one running the test.
std::mutex g_lines_m;
std::vector<Line> g_lines;

// A plain function, as the logger is passed as a C function pointer without a context; hence the
// globals. The time is read under the lock, which keeps the stored lines in time order.
void keep_line(const char* line) {
  std::lock_guard lock(g_lines_m);
  g_lines.push_back({audio_clock().uptime_s(), line});
}

// Returns copies, so the caller can read them without the lock while logging goes on.
std::vector<Line> lines_with(const std::string& part) {
  std::lock_guard lock(g_lines_m);
  std::vector<Line> out;
  for (auto& l : g_lines)
    if (l.text.find(part) != std::string::npos) out.push_back(l);
  return out;
}

// The receiving end of a capture, passed as the callback's context. Its fields are atomic because
// the audio side writes them while the test thread polls. It must live until stop has returned.
struct Sink {
  std::atomic<std::uint64_t> samples{0};
  std::atomic<bool> stopped{false};
  std::atomic<int> after_stop{0};
  static void callback(const float*, std::uint32_t count, void* context) {
    auto* s = static_cast<Sink*>(context);
    // The test sets stopped once the stop call has returned, so this counts exactly the calls that
    // came too late.
    if (s->stopped) ++s->after_stop;
    s->samples += count;
  }
};

WorldOptions scaled() {
  auto o = test_support::checked_world();
  o.clock = ClockMode::Scaled;
  o.clock_scale = 4;
  return o;
}

// A World with two working inputs, the built-in one as default, plus the logger and clean global
// state. Log lines and conversion errors are process-wide, so the constructor clears what an
// earlier test left behind.
struct CaptureWorld {
  World w{scaled()};
  hal::ObjectID mic, usb;
  CaptureWorld() {
    auto m = presets::builtin_microphone();
    m.source = Source::sine(440);
    mic = w.add_device(m);
    auto u = presets::usb_headset();
    u.source = Source::sine(880);
    usb = w.add_device(u);
    w.set_default(true, mic);
    // Microphone permission is granted up front, so that no start here depends on it.
    w.privacy().set_microphone_status(mic_status::kAuthorized);
    ov_audio_capture_set_logger(&keep_line);
    std::lock_guard lock(g_lines_m);
    g_lines.clear();
    std::int64_t code;
    // Taking the errors also resets their count. The value itself is of no interest.
    ov_audio_capture_take_conversion_errors(&code);
  }
  ~CaptureWorld() {
    ov_audio_capture_wait_for_release();
    // The release queue's own delayed blocks still fire 2 s after each retirement.
    sleep_for(2100ms);
    // Detached only after the waits, so that lines about late releases are still captured, and
    // before the World is destroyed, as members go after this body.
    ov_audio_capture_set_logger(nullptr);
  }
  // What one start call returned. The error text is copied at once, on the thread that made the
  // call, because it is kept per thread.
  struct Started {
    OVAudioCapture* capture;
    std::uint8_t echo;
    std::string error;
  };
  Started start(const char* name, bool echo, Sink& sink) {
    // 7 is neither of the values the call may write, so an output parameter left untouched makes
    // the test fail.
    std::uint8_t active = 7;
    auto* c = ov_audio_capture_start(name, echo, &active, &Sink::callback, &sink);
    return {c, active, ov_audio_capture_last_error()};
  }
  // Waits in wall time until the sink has `n` samples.
  static bool heard(Sink& sink, std::uint64_t n = 1) {
    // Gives up after about 4 s of wall time, roughly 16 virtual seconds at this scale, and leaves
    // the verdict to the comparison below.
    for (int i = 0; i < 4000 && sink.samples < n; ++i) std::this_thread::sleep_for(1ms);
    return sink.samples >= n;
  }
};

TEST(MicrophoneCapture, EngineChoices) {
  // With echo cancellation active the default microphone is recorded, whatever name was given. If
  // voice processing is refused, the capture goes on without it from the named device, or from the
  // default if the name is unknown. Without echo the named device is opened directly.
  const struct {
    const char* name;
    bool echo;
    bool refuse_vp;
    std::uint8_t echo_active;
    const char* line;  // a line the start logs
    bool on_usb;       // records from the named USB device, not the default microphone
  } cases[] = {
      {"USB Headset", true, false, 1, "voice processing uses the system default input", false},
      {"USB Headset", true, true, 0,
       "setVoiceProcessingEnabled failed (voice processing unavailable); continuing without AEC", true},
      {"Nowhere", true, true, 0, "device 'Nowhere' not found, using system default", false},
      {"USB Headset", false, false, 0, "device-bound capture started device=USB Headset", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.echo ? " echo" : "") + (c.refuse_vp ? " refused" : ""));
    CaptureWorld cw;
    if (c.refuse_vp) av::engine_faults::refuse_voice_processing(cw.w, "voice processing unavailable");
    Sink sink;
    // Counted before the start, because only the difference matters.
    const int engines = av::engines_alive();
    auto s = cw.start(c.name, c.echo, sink);
    ASSERT_NE(s.capture, nullptr) << s.error;
    EXPECT_EQ(s.echo, c.echo_active);
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(lines_with(c.line).size(), 1u);
    EXPECT_EQ(cw.w.io_running(cw.usb), c.on_usb);
    EXPECT_EQ(cw.w.io_running(cw.mic), !c.on_usb);
    // Asks for many samples, not just one, to show that the stream keeps running after its first
    // buffer.
    EXPECT_TRUE(CaptureWorld::heard(sink, 16000));
    ov_audio_capture_stop(s.capture);
    // No device may still be running when stop returns. Only the release of the engine is put off.
    EXPECT_FALSE(cw.w.io_running(cw.usb) || cw.w.io_running(cw.mic));
    // Each echo row leaves one engine behind, even when voice processing was refused. The
    // device-bound capture adds none.
    EXPECT_EQ(av::engines_alive(), engines + (c.echo ? 1 : 0));  // retired, not yet released
  }
}

TEST(MicrophoneCapture, NamesThatNoVisibleInputHas) {
  CaptureWorld cw;
  // Two devices are called Twin, but one is hidden and the other has no input, so neither may be
  // picked.
  auto hidden = presets::usb_headset("Twin", "TwinHidden_UID");
  hidden.hidden = true;
  cw.w.add_device(hidden);
  cw.w.add_device(presets::builtin_speaker("Twin"));
  for (const char* name : {"Twin", "Nowhere"}) {
    Sink sink;
    auto s = cw.start(name, false, sink);
    EXPECT_EQ(s.capture, nullptr);
    EXPECT_EQ(s.error, std::string("Selected microphone is unavailable: ") + name);
  }
  // With echo requested and voice processing refused, the same unknown name is no error: the
  // capture falls back to the default input and logs it.
  av::engine_faults::refuse_voice_processing(cw.w, "no");
  Sink sink;
  auto s = cw.start("Twin", true, sink);
  ASSERT_NE(s.capture, nullptr);
  EXPECT_EQ(lines_with("device 'Twin' not found, using system default").size(), 1u);
  ov_audio_capture_stop(s.capture);
}

TEST(MicrophoneCapture, SettlingFormatRetriesTwice) {
  // Three attempts are made in all. Two bad format reads use up the first two and the third
  // succeeds; three bad reads use up every attempt and the start fails.
  for (int bad_reads : {2, 3}) {
    SCOPED_TRACE(bad_reads);
    CaptureWorld cw;
    av::engine_faults::bad_format(cw.w, bad_reads);
    Sink sink;
    auto s = cw.start("USB Headset", true, sink);
    auto settling = lines_with("route format is settling; rebuilding capture attempt=");
    // Two lines in both runs: a line is written before each retry and carries the number of the
    // coming attempt, so 2 and 3.
    ASSERT_EQ(settling.size(), 2u);
    EXPECT_NE(settling[0].text.find("attempt=2 reason=Microphone input format is not ready"), std::string::npos);
    EXPECT_NE(settling[1].text.find("attempt=3"), std::string::npos);
    const double gap = settling[1].at - settling[0].at;
    // At least the pause; the second attempt also waits for the first one's engine to age.
    EXPECT_GE(gap, 0.15);
    if (bad_reads == 2) {
      ASSERT_NE(s.capture, nullptr);
      ov_audio_capture_stop(s.capture);
    } else {
      EXPECT_EQ(s.capture, nullptr);
      EXPECT_EQ(s.error, "Microphone input format is not ready");
    }
  }
}

TEST(MicrophoneCapture, TapExceptions) {
  const struct {
    const char* name;
    const char* reason;
    bool retried;
    const char* error;
  } cases[] = {
      {"EngineException", "config change pending", true, ""},
      {"EngineException", "", false,
       "Microphone format changed while opening capture. Wait for the device to connect, then start again. "
       "(EngineException: audio route changed)"},
      {"EngineException", "format mismatch on bus 0", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    CaptureWorld cw;
    // The tap throws only once, so a retry finds it working.
    av::engine_faults::tap_throws(cw.w, c.name, c.reason, 1);
    Sink sink;
    auto s = cw.start("USB Headset", true, sink);
    EXPECT_EQ(lines_with("route format is settling").size(), c.retried ? 1u : 0u);
    if (c.retried) {
      ASSERT_NE(s.capture, nullptr);
      ov_audio_capture_stop(s.capture);
    } else {
      EXPECT_EQ(s.capture, nullptr);
      EXPECT_EQ(s.error, c.error);
    }
    // Every engine that was created is queued, including that of the failed attempt. A retried
    // start gives two, the failed one and the one stopped here; a start that gave up gives one.
    EXPECT_EQ(lines_with("voice-processing engine queued for release").size(), c.retried ? 2u : 1u);
  }
}

TEST(MicrophoneCapture, FailedEngineStarts) {
  // After one failure the second try keeps voice processing and succeeds, so echo stays 1. After
  // two, the third goes without it and echo is reported as 0.
  for (int failures : {1, 2}) {
    SCOPED_TRACE(failures);
    CaptureWorld cw;
    av::engine_faults::fail_start(cw.w, "engine refused", failures);
    Sink sink;
    auto s = cw.start("USB Headset", true, sink);
    ASSERT_NE(s.capture, nullptr) << s.error;
    EXPECT_EQ(s.echo, failures == 1 ? 1 : 0);
    EXPECT_EQ(lines_with("engine startAndReturnError failed: engine refused").size(), std::size_t(failures));
    auto vp = lines_with("retrying with voice processing after a pause");
    ASSERT_EQ(vp.size(), 1u);
    if (failures == 2) {
      auto plain = lines_with("retrying capture without voice processing");
      ASSERT_EQ(plain.size(), 1u);
      // Both times are virtual. The gap covers the pause before the second try and that try's
      // failure, so only the lower bound is checked.
      const double gap = plain[0].at - vp[0].at;
      EXPECT_GE(gap, 0.35);
      // The last fallback does not use the default input: it opens the device that was named.
      EXPECT_EQ(lines_with("device-bound capture started device=USB Headset").size(), 1u);
    }
    ov_audio_capture_stop(s.capture);
  }
}

TEST(MicrophoneCapture, DriftFromThePinnedDevice) {
  // At most three re-pins are logged before the start and three after it. Not every drifting read
  // gives a line: 5 reads end in 3 + 1 lines, and 8 in 3 + 3.
  const struct {
    int drifting_reads;
    int before, after;
    bool started;
  } cases[] = {
      {2, 2, 0, true},   // settles during the check before the start
      {5, 3, 1, true},   // still off before the start, back after one re-pin
      {8, 3, 3, false},  // never stays: given up with an empty last error
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drifting_reads);
    CaptureWorld cw;
    // Voice processing would record the default input, so it is refused here to get the engine
    // that is pinned to the named device.
    av::engine_faults::refuse_voice_processing(cw.w, "no");
    av::engine_faults::drift(cw.w, cw.mic, c.drifting_reads);
    Sink sink;
    auto s = cw.start("USB Headset", true, sink);
    EXPECT_EQ(lines_with("re-pinning before start").size(), std::size_t(c.before));
    EXPECT_EQ(lines_with("; re-pinning (attempt").size(), std::size_t(c.after));
    EXPECT_EQ(s.capture != nullptr, c.started);
    if (s.capture) {
      ov_audio_capture_stop(s.capture);
    } else {
      // The start can fail without leaving a text, so a caller has to go by the null capture and
      // not by the message.
      EXPECT_EQ(s.error, "");
      EXPECT_EQ(lines_with("input unit would not stay on the pinned device").size(), 1u);
    }
  }
}

TEST(MicrophoneCapture, FormatGoneBadAfterTheStart) {
  CaptureWorld cw;
  // The second rate read is the start's; the format read after it is the check that fails.
  int reads = 0;
  // The rule watches the built-in microphone although the headset is named, since voice processing
  // records from the default input.
  cw.w.after_get(
      {cw.mic, hal::sel::kNominalSampleRate},
      [&] {
        // Planting the fault inside the hook makes the very next format read the bad one. Set any
        // earlier, it would hit a read before the start and lead to a retry instead.
        if (++reads == 2) av::engine_faults::bad_format(cw.w, 1);
      },
      2);
  Sink sink;
  auto s = cw.start("USB Headset", true, sink);
  EXPECT_EQ(s.capture, nullptr);
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(lines_with("input format changed under the tap").size(), 1u);
  // The engine was already running when the check failed, so the failure path has to stop it.
  EXPECT_FALSE(cw.w.io_running(cw.mic));
}

TEST(MicrophoneCapture, FirstBufferTimeOut) {
  const struct {
    bool convert_fails;
    const char* error;
  } cases[] = {
      {false, "Microphone capture failed: Microphone did not deliver usable audio within 5 seconds"},
      {true, "Microphone capture failed: Microphone PCM conversion failed"},
  };
  for (const auto& c : cases) {
    CaptureWorld cw;
    // In one row no buffer ever arrives, in the other they arrive but none can be converted. Both
    // wait out the full 5 s, and only the message tells them apart.
    if (c.convert_fails)
      cw.w.fail_call("av.convert", "no", hal::kUnknownObject, World::kPersistent);
    else
      av::capture_faults::buffers(cw.w, av::SampleFault::NeverDeliver, World::kPersistent);
    Sink sink;
    const double t0 = audio_clock().uptime_s();
    auto s = cw.start("USB Headset", false, sink);
    EXPECT_EQ(s.capture, nullptr);
    EXPECT_EQ(s.error, c.error);
    // Measured on the virtual clock, so the 5 s take about 1.25 s of wall time.
    EXPECT_GE(audio_clock().uptime_s() - t0, 5.0);
    EXPECT_FALSE(cw.w.io_running(cw.usb));
    // The rules are persistent, so they are removed before the teardown begins.
    cw.w.clear_rules();
  }
}

TEST(MicrophoneCapture, BufferFaultCodes) {
  // The status is used only by the CopyStatus row, where it comes back unchanged as the code. The
  // other faults map to fixed negative codes, and an empty fault stands for a refused buffer
  // allocation.
  const struct {
    std::optional<av::SampleFault> fault;
    std::int32_t status;
    std::int64_t code;
  } cases[] = {
      {av::SampleFault::NoFormat, 0, -3},      {av::SampleFault::HugeFrameCount, 0, -3},
      {av::SampleFault::BadRate, 0, -5},       {av::SampleFault::NoChannels, 0, -5},
      {av::SampleFault::CopyStatus, -50, -50}, {std::nullopt, 0, -4},  // the allocation refused
  };
  // One capture serves all rows, which also shows that a bad buffer is counted and skipped without
  // ending the stream.
  CaptureWorld cw;
  Sink sink;
  auto s = cw.start("USB Headset", false, sink);
  ASSERT_NE(s.capture, nullptr) << s.error;
  for (const auto& c : cases) {
    std::int64_t code = 0;
    // Clears the count, so that what is taken below belongs to this row alone.
    ov_audio_capture_take_conversion_errors(&code);
    if (c.fault)
      av::capture_faults::buffers(cw.w, *c.fault, 1, c.status);
    else
      cw.w.fail_call("av.buffer", "no", hal::kUnknownObject, 1);
    std::int64_t count = 0;
    for (int i = 0; i < 2000 && count == 0; ++i) {
      std::this_thread::sleep_for(1ms);
      // Taking resets the counter, so the loop must stop at the first non-zero result or the count
      // would be lost.
      count = ov_audio_capture_take_conversion_errors(&code);
    }
    EXPECT_EQ(count, 1);
    EXPECT_EQ(code, c.code);
  }
  ov_audio_capture_stop(s.capture);
}

TEST(MicrophoneCapture, TheLastErrorStaysOnTheStartingThread) {
  CaptureWorld cw;
  // The starting value makes sure that the empty string seen at the end really came from the call
  // on this thread.
  std::string here, other = "unset";
  std::thread t([&] {
    Sink sink;
    auto s = cw.start("Nowhere", false, sink);
    EXPECT_EQ(s.capture, nullptr);
    // The text was read inside start, on the worker thread. After the join it could no longer be
    // fetched from here.
    here = s.error;
  });
  t.join();
  other = ov_audio_capture_last_error();
  EXPECT_EQ(here, "Selected microphone is unavailable: Nowhere");
  EXPECT_EQ(other, "");
}

TEST(MicrophoneCapture, NoCallbackAfterStopReturns) {
  CaptureWorld cw;
  for (int round = 0; round < 20; ++round) {
    auto* sink = new Sink;
    // Even rounds ask for echo cancellation and odd rounds do not, so both ways of capturing are
    // stopped.
    auto s = cw.start("USB Headset", round % 2 == 0, *sink);
    ASSERT_NE(s.capture, nullptr) << s.error;
    // Rounds 0 and 1 of every four wait for the first sample, while 2 and 3 stop at once. Together
    // with the alternation above, each kind of capture is stopped both ways.
    if (round % 4 < 2) CaptureWorld::heard(*sink);
    ov_audio_capture_stop(s.capture);
    sink->stopped = true;
    // Leaves time for a late callback to arrive and be counted before the sink is deleted.
    std::this_thread::sleep_for(2ms);
    EXPECT_EQ(sink->after_stop.load(), 0);
    delete sink;  // a late callback would touch freed memory under the sanitizers
  }
}

TEST(MicrophoneCapture, StoppedEnginesLiveUntilTheirRelease) {
  CaptureWorld cw;
  const int before = av::engines_alive();
  // Sized once and never grown: the atomics make Sink immovable, and the captures hold pointers to
  // the elements.
  std::vector<Sink> sinks(3);
  std::vector<OVAudioCapture*> captures;
  for (auto& sink : sinks) {
    auto s = cw.start("USB Headset", true, sink);
    ASSERT_NE(s.capture, nullptr);
    captures.push_back(s.capture);
  }
  for (auto* c : captures) ov_audio_capture_stop(c);
  const double last_stop = audio_clock().uptime_s();
  // Stopping retires the engines without destroying them, so all three are still alive.
  EXPECT_EQ(av::engines_alive(), before + 3);
  ov_audio_capture_wait_for_release();
  const double waited = audio_clock().uptime_s() - last_stop;
  EXPECT_EQ(av::engines_alive(), before);
  // The release takes 2 s from retirement, but last_stop is read slightly later than that, hence
  // the small margin.
  EXPECT_GE(waited, 1.95);
  // Only one such line is required, so the test does not depend on whether engines are released
  // singly or together.
  EXPECT_EQ(lines_with("releasing").size() >= 1u, true);
}

}  // namespace
