#pragma once
// An application on the headless backend with the bridge commands in a table of their own, the
// application state, a scripted bridge start and a release wait that can fail. Commands are played
// by the page of "main"; the scripted start hands out bridges built from fake audio parts.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/groups.hpp"
#include "diagnostics/capture_log.hpp"
#include "platform/audio/world.hpp"
#include "rt/channel.hpp"
#include "rt/notify.hpp"
#include "state/app_state.hpp"
#include "support/audio_world.hpp"
#include "support/fake_audio_parts.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"

namespace commands_test {

using namespace std::chrono_literals;
namespace orch = pipeline::orchestrator;
using platform::webview::Json;
using state::AppState;

using test_support::eventually;

// What the next start does.
enum class Outcome { Succeed, SucceedRoom, Fail, Block };

struct ScriptedStarter {
  std::shared_ptr<fakes::AudioJournal> journal;
  std::mutex mu;
  std::deque<std::pair<Outcome, std::string>> script;  // empty: succeed
  std::vector<std::uint64_t> generations;              // of every call
  std::vector<rt::Receiver<orch::Injected>> queues;    // the feeder's side of each bridge
  rt::Notify release;                                  // lets a blocked start go on
  std::atomic<bool> blocked{false};

  void then(Outcome outcome, std::string text = {}) {
    std::lock_guard lock(mu);
    script.emplace_back(outcome, std::move(text));
  }

  rt::Task<std::unique_ptr<orch::BridgeHandle>> start(std::uint64_t generation) {
    std::pair<Outcome, std::string> step{Outcome::Succeed, {}};
    {
      std::lock_guard lock(mu);
      generations.push_back(generation);
      if (!script.empty()) {
        step = std::move(script.front());
        script.pop_front();
      }
    }
    if (step.first == Outcome::Block) {
      blocked = true;
      co_await release.notified();
    }
    auto mic = std::make_unique<fakes::FakeCaptureStream>(journal, "mic");
    if (step.first == Outcome::Fail) throw OvError::audio_device_failed(step.second);
    auto [tx, rx] = rt::unbounded_channel<orch::Injected>();
    auto h = std::make_unique<orch::BridgeHandle>(orch::BridgeCells::make(), std::move(tx));
    h->mic_capture = std::move(mic);
    if (step.first != Outcome::SucceedRoom) {
      h->virtual_mic_output = std::make_unique<fakes::FakePlaybackStream>(journal, "virtual-mic");
    }
    {
      std::lock_guard lock(mu);
      queues.push_back(std::move(rx));
    }
    co_return h;
  }
};

struct BridgeCommands : test_support::AppFixture {
  platform::audio::World world{test_support::checked_world()};
  std::shared_ptr<fakes::AudioJournal> journal = std::make_shared<fakes::AudioJournal>();
  std::atomic<bool> fail_wait{false};
  std::shared_ptr<AppState> st = std::make_shared<AppState>([this] {
    // Where the status stood while the engines were being released.
    journal->record(std::string("wait for release in ") + std::string(state::to_text(st->status().phase)));
    if (fail_wait) throw std::runtime_error("engine stuck");
  });
  std::shared_ptr<ScriptedStarter> starter = std::make_shared<ScriptedStarter>();
  std::shared_ptr<commands::Table> table = std::make_shared<commands::Table>();
  platform::webview::AppHandle app = make_app();
  diagnostics::testing::CaptureLog log;

  BridgeCommands() { world.privacy().set_microphone_status(platform::audio::mic_status::kAuthorized); }

  platform::webview::AppHandle make_app() {
    starter->journal = journal;
    commands::register_lifecycle(*table);
    commands::register_bridge_start(*table);
    commands::register_mic(*table);
    commands::register_ui_errors(*table);
    return build([this](platform::webview::Builder& b) {
      b.manage(st);
      auto scripted = starter;
      b.manage(commands::BridgeStarter{[scripted](settings::Settings, platform::webview::AppHandle,
                                                  std::uint64_t generation) { return scripted->start(generation); }});
      b.invoke_handler(commands::invoke_handler(table));
    });
  }

  platform::webview::headless::Reply invoke(const std::string& cmd, Json args = Json::object()) {
    return backend->invoke("main", cmd, std::move(args));
  }
  // The value of a command that must succeed.
  Json ok(const std::string& cmd, Json args = Json::object()) {
    auto r = invoke(cmd, std::move(args));
    EXPECT_TRUE(r.ok) << cmd << ": " << r.error;
    return r.value;
  }
  std::uint64_t prepare() { return ok("bridge_prepare")["generation"].get<std::uint64_t>(); }
  Json start(std::uint64_t generation) {
    return ok("bridge_start", {{"settings", Json::object()}, {"generation", generation}});
  }
  std::vector<Json> events() const { return backend->events("main"); }
};

}  // namespace commands_test
