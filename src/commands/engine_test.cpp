// test_realtime_engine: the phrase through one realtime engine, its answer saved for listening.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "commands/groups.hpp"
#include "commands/readers.hpp"
#include "diagnostics/redact.hpp"
#include "error/ov_error.hpp"
#include "pipeline/orchestrator/audio_cache.hpp"
#include "pipeline/s2s/roundtrip.hpp"
#include "state/app_state.hpp"
#include "text/utf8.hpp"

namespace commands {

namespace {

using platform::webview::AppHandle;
using settings::EngineMode;

// Decoded in full before the task body starts; both members are required parameters, so the
// default engine is not a fallback for a missing one.
struct EngineTestArgs {
  settings::Settings settings;
  EngineMode engine = EngineMode::RealtimeDoubao;
};

struct EngineTestResult {
  std::string message;
  std::string wav_path;
};

void to_json(Json& j, const EngineTestResult& r) {
  j = Json::object();
  j["message"] = r.message;
  j["wavPath"] = r.wav_path;
}

// The recordings hold the service's speech only, yet they stay the user's own, like the audio cache.
std::filesystem::path engine_test_dir(const AppHandle& app) {
  const std::filesystem::path& cache = app.paths().cache;
  // Without this check the folder would become a relative path under the working directory.
  if (cache.empty()) throw OvError::other("resolve app cache dir: unknown path");
  const auto dir = cache / "engine-test";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Runs on each call, not just after creation, so a folder that already existed with wider rights
  // is narrowed to its owner as well.
  if (!ec && ::chmod(dir.c_str(), 0700) != 0) ec = std::error_code(errno, std::generic_category());
  if (ec) throw OvError::other(fmt::format("create {}: {}", dir.string(), ec.message()));
  return dir;
}

// Takes the lifecycle lock, runs the chosen engine's round trip, writes its audio as a WAV file on
// the blocking pool and answers with the timings, the recognised text and the file's path. A
// failure at any step leaves as an exception, which run_async turns into the rejection.
rt::Task<EngineTestResult> test_realtime_engine(AppHandle app, EngineTestArgs args) {
  state::AppState& st = app.state<state::AppState>();
  // Held until the answer: a bridge cannot start while the engine is being tested, and the test
  // waits for a start or stop that is under way.
  auto lifecycle = co_await st.lifecycle.lock();
  // Checked only once the lock is held; before that, a start under way could still add a bridge
  // after the check.
  if (st.has_bridge()) throw OvError::other("Stop the bridge before running this test");

  const pipeline::s2s::RoundtripTiming* managed = app.try_state<pipeline::s2s::RoundtripTiming>();
  // Timing put into the managed state replaces the defaults; it is copied, so the round trip works
  // on its own values.
  const pipeline::s2s::RoundtripTiming timing = managed ? *managed : pipeline::s2s::RoundtripTiming{};
  std::string_view label;
  pipeline::s2s::RoundtripResult result;
  switch (args.engine) {
    case EngineMode::RealtimeOpenai:
      label = "openai";
      result = co_await pipeline::s2s::roundtrip_openai(args.settings.openai_api_key, timing);
      break;
    case EngineMode::RealtimeGemini:
      label = "gemini";
      result = co_await pipeline::s2s::roundtrip_gemini(args.settings.gemini_api_key, timing);
      break;
    case EngineMode::RealtimeDoubao:
      label = "doubao";
      result = co_await pipeline::s2s::roundtrip_doubao(args.settings, timing);
      break;
    case EngineMode::StagedDoubao:
    case EngineMode::StagedOpenai:
      // Thrown before the folder is created, so a staged engine leaves nothing on disk.
      throw OvError::other("This engine has no realtime self-test");
  }

  // The name depends on the engine alone, for example s2s-test-openai.wav, so repeated tests of
  // one engine use the same path.
  const auto path = engine_test_dir(app) / fmt::format("s2s-test-{}.wav", label);
  // Both captures refer to locals of this coroutine, so the job has to end before the coroutine
  // does.
  auto write = [&path, &result] {
    pipeline::orchestrator::write_wav_pcm16(path, result.audio, pipeline::s2s::kRoundtripRate);
  };
  co_await rt::spawn_blocking(std::move(write));

  // The text and the path may hold bytes that are not valid UTF-8, which JSON output would refuse;
  // to_lossy replaces them.
  co_return EngineTestResult{
      fmt::format("connected in {} ms · first audio {} ms after the phrase started · \"{}\"", result.connected_ms,
                  result.first_audio_ms,
                  text::utf8::to_lossy(text::utf8::trim_if(result.text, text::utf8::is_white_space))),
      text::utf8::to_lossy(path.string())};
}

}  // namespace

void register_engine_test(Table& table) {
  table.async(
      "test_realtime_engine", Logged::Yes,
      [](const Args& a) {
        EngineTestArgs args{a.required<settings::Settings>("settings"), a.required<EngineMode>("engine")};
        // Done while decoding, so the settings are registered before run_async wraps the body in a
        // diagnostics operation and before an engine is contacted.
        diagnostics::register_settings(args.settings);
        return args;
      },
      [](Call call, EngineTestArgs args) { return test_realtime_engine(std::move(call.app), std::move(args)); });
}

}  // namespace commands
