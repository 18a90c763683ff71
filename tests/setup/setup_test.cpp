/*
 * Runs lib::setup inside a built test application and reads back what it leaves behind: the
 * managed state, the engine and audio bindings, the overlay window and the log. A level check then
 * runs against that application with a simulated audio world beneath it. The death tests let a
 * child process die through the panic hook and match its stderr, and in one case its log file too,
 * while the report text is also checked directly. Parent and child share a folder through an
 * environment variable, so the fixture that owns it has to set and clear both together.
 */
#include "lib/setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "diagnostics/capture_log.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/redact.hpp"
#include "lib/panic_hook.hpp"
#include "permissions/check.hpp"
#include "pipeline/orchestrator/audio_backend.hpp"
#include "platform/audio/processes.hpp"
#include "platform/workspace/applications.hpp"
#include "pipeline/orchestrator/services.hpp"
#include "rt/task.hpp"
#include "state/app_state.hpp"
#include "support/app_fixture.hpp"
#include "support/audio_world.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

struct SetupTest : test_support::AppFixture {};

TEST_F(SetupTest, RegistersTheStateAndEndsWithTheStartLine) {
  // The capture has to exist before build() runs, because the start line is logged during setup.
  diagnostics::testing::CaptureLog log;
  auto app = build([](platform::webview::Builder& b) { b.setup(&lib::setup); });

  auto* st = app.try_state<state::AppState>();
  ASSERT_NE(st, nullptr);
  // The overlay follows the pointer from the start, rounded with the tokens' radius.
  EXPECT_TRUE(app.window("overlay")->state().pointer_tracked);
  EXPECT_EQ(app.window("overlay")->state().corner_radius, 14.0);
  // Setup registers the state but publishes no status of its own, so the status still equals a
  // default-constructed one.
  EXPECT_EQ(st->status(), state::ConnectionStatus{});
  auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().target, "app");
  EXPECT_EQ(lines.back().message, fmt::format("Orvenna 1.0.17 started pid={}", ::getpid()));
}

// A member left unset makes the bridge report that engine missing from the build, so every engine
// the program has must be bound here.
TEST_F(SetupTest, BindsTheEnginesTheProgramHas) {
  auto app = build([](platform::webview::Builder& b) { b.setup(&lib::setup); });
  auto* services = app.try_state<pipeline::orchestrator::BridgeServices>();
  ASSERT_NE(services, nullptr);
  EXPECT_TRUE(services->build_asr_provider);
  EXPECT_TRUE(services->build_llm_provider);
  EXPECT_TRUE(services->build_tts_provider_with_resource);
  EXPECT_TRUE(services->pipeline_one_definite);
  EXPECT_TRUE(services->run_openai_realtime);
  EXPECT_TRUE(services->run_gemini_realtime);
  EXPECT_TRUE(services->run_doubao_realtime);
  EXPECT_TRUE(services->run_doubao_captions);
  EXPECT_TRUE(services->spawn_segment_processor);
  EXPECT_TRUE(services->run_asr_captions);
  EXPECT_TRUE(services->run_live_line);
  EXPECT_TRUE(services->run_original_captions);
  EXPECT_TRUE(services->run_soniox_captions);
}

// Only the presence of each binding is tested; nothing is called here, so no device is opened and
// no permission is requested.
TEST_F(SetupTest, BindsTheWholeAudioLayer) {
  auto app = build([](platform::webview::Builder& b) { b.setup(&lib::setup); });
  auto* audio = app.try_state<pipeline::orchestrator::AudioBackend>();
  ASSERT_NE(audio, nullptr);
  EXPECT_TRUE(audio->list_devices);
  EXPECT_TRUE(audio->meeting_outputs);
  EXPECT_TRUE(audio->validate_output);
  EXPECT_TRUE(audio->open_input);
  EXPECT_TRUE(audio->open_process);
  EXPECT_TRUE(audio->open_output);
  EXPECT_TRUE(audio->require_microphone_permission);
}

// The level check's "system" target hears the meeting application through its process tap.
TEST_F(SetupTest, LevelCheckHearsTheMeetingApplication) {
  namespace pa = platform::audio;
  auto options = test_support::checked_world();
  options.clock = pa::ClockMode::Scaled;  // the 3 s measurement takes 0.3 s
  options.clock_scale = 10;
  pa::World world(options);
  // The application list is reached through free functions and outlives a test. Clearing it first
  // removes entries from an earlier test, including one that a failed ASSERT ended before its own
  // cleanup.
  platform::workspace::reset_applications();
  platform::workspace::add_application(
      {200, "com.example.meet", "Meet", platform::workspace::ActivationPolicy::Regular, "/Applications/Meet.app", {}});
  // The id 200 ties together the application, its process and the audio source added below; the
  // bundle id passed to the check selects the same application.
  platform::workspace::add_process({200, 1, "/Applications/Meet.app/Contents/MacOS/Meet"});
  // The speaker comes before the audio process, which needs its handle to say where it plays.
  const auto speaker = world.add_device(pa::presets::builtin_speaker());
  world.set_default(false, speaker);
  pa::add_audio_process(world, {200, "com.example.meet", {speaker}, {}, pa::Source::sine(440, 0.5f)});

  auto app = build([](platform::webview::Builder& b) { b.setup(&lib::setup); });
  auto* st = app.try_state<state::AppState>();
  ASSERT_NE(st, nullptr);
  auto check = rt::block_on(
      permissions::check_audio_input(*st, permissions::AudioTarget::System, std::nullopt, "com.example.meet"));
  EXPECT_EQ(check.state, "audible");
  // The check must destroy the tap it made for the measurement: no tap object of this client may
  // remain once the result is back.
  EXPECT_TRUE(world.client_objects(pa::hal::object_class::kTap).empty());
  platform::workspace::reset_applications();
}

// Setup must not replace a state that is already managed. Comparing the pointers proves it is the
// same object, which an equal copy would not.
TEST_F(SetupTest, KeepsAnApplicationStateRegisteredBefore) {
  auto mine = std::make_shared<state::AppState>();
  auto app = build([&](platform::webview::Builder& b) {
    b.manage(mine);
    b.setup(&lib::setup);
  });
  EXPECT_EQ(app.try_state<state::AppState>(), mine.get());
}

// A file that can't be opened gives an empty string rather than an error, so a missing log shows
// up as a failed match in the caller.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The death test's child runs the test again from the start in a new process: it finds the folder
// the parent made through the environment it inherits.
std::filesystem::path shared_temp_dir() {
  // A value already in the environment wins. The parent finds none, creates the folder and exports
  // it before the child starts; the child then takes this early return and logs into the same
  // folder.
  if (const char* d = std::getenv("OV_PANIC_TEST_DIR")) return d;
  auto d = test_support::make_temp_dir();
  ::setenv("OV_PANIC_TEST_DIR", d.c_str(), 1);
  return d;
}

struct PanicHookDeathTest : ::testing::Test {
  std::filesystem::path dir = shared_temp_dir();
  // Runs in the parent, since the child aborts inside the death statement. Unsetting the variable
  // keeps a later test in this process from picking up the folder just removed.
  ~PanicHookDeathTest() override {
    std::filesystem::remove_all(dir);
    ::unsetenv("OV_PANIC_TEST_DIR");
  }
};

// The child's main thread sleeps for up to 5 s (500 times 10 ms) to give the detached task time to
// fail. If the hook did not end the process, the statement would finish normally and EXPECT_DEATH
// would fail. The pattern expects a backslash and an n where the exception text had a line break,
// so the report stays on one line.
TEST_F(PanicHookDeathTest, DetachedTaskFailureIsReportedRedactedToLogAndStderrThenAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string secret = "panic-secret-5f1e0c";
  EXPECT_DEATH(
      {
        diagnostics::init_logging({dir, "Orvenna", {}, false});
        diagnostics::register_secret(secret);
        diagnostics::install_panic_hook();
        rt::spawn_detached([](std::string s) -> rt::Task<void> {
          // The text comes in as a parameter because parameters are copied into the coroutine
          // frame. A capture would stay in the lambda temporary, which is gone once the spawn
          // statement ends.
          co_await rt::sleep(0ms);
          throw std::runtime_error("boom " + s + "\nsecond line");
        }(secret));
        for (int i = 0; i < 500; ++i) std::this_thread::sleep_for(10ms);
      },
      AllOf(ContainsRegex(R"(application panic: location=[^ ]*setup_test\.cpp:[0-9]+:[0-9]+ reason=detached task )"
                          R"(failed: boom \[redacted\]\\nsecond line backtrace=)"),
            Not(HasSubstr(secret))));

  // The child flushed its report to the log file before it ended.
  std::string file = read_file(dir / "Orvenna.log");
  EXPECT_THAT(file,
              ContainsRegex(R"(\[ERROR\]\[panic\] application panic: location=[^ ]*setup_test\.cpp:[0-9]+:[0-9]+ )"
                            R"(reason=detached task failed: boom \[redacted\])"));
  EXPECT_THAT(file, Not(HasSubstr(secret)));
}

// An exception that leaves a thread's function calls std::terminate, so join() never returns in
// the child. No logging is set up here; the match is on stderr alone.
TEST(PanicHookDeathTestPlain, ExceptionEscapingAThreadIsFatalWithItsReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected text runs on to " backtrace=", so it pins down the whole reason and not just its
  // beginning. The thrown int carries no message and must get the fixed fallback text.
  struct Case {
    std::function<void()> thrower;
    std::string reason;
  };
  const Case cases[] = {
      {[] { throw std::logic_error("invariant broken"); }, "reason=invariant broken backtrace="},
      {[] { throw 42; }, "reason=non-string panic backtrace="},
  };
  for (const auto& c : cases) {
    EXPECT_DEATH(
        {
          diagnostics::install_panic_hook();
          std::thread(c.thrower).join();
        },
        HasSubstr(c.reason));
  }
}

// The line break inside the backtrace must come out as the two characters \n, so that one report
// takes exactly one log line.
TEST(PanicReport, EveryLineOfTheReportIsOneLineAfterRedaction) {
  auto report = diagnostics::redact(diagnostics::panic_report("a.cpp:1:2", "r", "0: x\n1: y"));
  EXPECT_EQ(report, "application panic: location=a.cpp:1:2 reason=r backtrace=0: x\\n1: y");
}

}  // namespace
