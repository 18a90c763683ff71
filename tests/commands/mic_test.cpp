/*
 * Drives the microphone, spoken text, relay and UI error commands through the command layer, and
 * checks both the reply and the state each one leaves behind. The fixture starts a bridge through
 * a scripted starter. The tests then compare the locked state behind st, the bridge's own cells
 * and the queue its feeder would read. A test that needs a live bridge calls run_bridge first,
 * since mode requests must carry the generation it stores. Refusals are compared by their exact
 * text.
 */
#include <gtest/gtest.h>

#include <variant>

#include "commands/bridge_fixture.hpp"
#include "diagnostics/redact.hpp"
#include "relay/relay.hpp"
#include "relay/state.hpp"
#include "service/session.hpp"

namespace {

using namespace commands_test;
using orch::MicMode;

constexpr const char* kOriginalBlocks =
    "original_blocks_synthesis: Switch the microphone to Translate or Mute to play this.";

struct MicTest : BridgeCommands {
  // Stays 0 until run_bridge stores the value from the start reply. A mode request with another
  // generation is treated as stale.
  std::uint64_t generation = 0;

  // The outcome is scripted before the start command is sent, so that it is in place when the
  // starter is asked for a bridge.
  void run_bridge(Outcome outcome = Outcome::Succeed) {
    starter->then(outcome);
    generation = start(prepare())["generation"].get<std::uint64_t>();
  }
  // Both places the mode lives, set as a completed change would leave them.
  void force_mode(MicMode mode) {
    // One lock covers both writes, so nobody who takes it can see the two modes disagree. A bridge
    // must exist, because the pointer is used without a check.
    auto g = st->inner.lock();
    g->mode = mode;
    g->bridge->set_mic_mode(mode);
  }
  // The returned cells point at the bridge's own values, so a store through them, as the tests do
  // with running, changes the live bridge.
  orch::BridgeCells cells() { return st->inner.lock()->bridge->cells(); }
  // What the bridge's feeder would receive, in order.
  std::vector<orch::Injected> queued() {
    // Drains the queue of the most recently started bridge without waiting, so a second call
    // returns only what was queued since the first.
    std::vector<orch::Injected> out;
    std::lock_guard lock(starter->mu);
    while (auto item = starter->queues.back().try_recv()) out.push_back(std::move(*item));
    return out;
  }
};

TEST_F(MicTest, SetMicModeOnARunningBridge) {
  run_bridge();
  struct Case {
    const char* name;
    MicMode from;
    Json mode;              // null: toggle
    int revision_offset;    // of expectedRevision against the state's; 1 means absent
    int generation_offset;  // of the generation against the state's
    MicMode to;
    bool applied;  // revision moved and the event went out
  };
  // The stale rows still get a successful reply, which carries the unchanged state. The same-mode
  // row counts as applied: its revision moves and its event goes out although the mode stays.
  const Case cases[] = {
      {"toggle from mute", MicMode::Mute, nullptr, 0, 0, MicMode::Translate, true},
      {"toggle from original", MicMode::Original, nullptr, 1, 0, MicMode::Mute, true},
      {"toggle from translate", MicMode::Translate, nullptr, 0, 0, MicMode::Mute, true},
      {"to original", MicMode::Mute, "original", 0, 0, MicMode::Original, true},
      {"same mode", MicMode::Translate, "translate", 0, 0, MicMode::Translate, true},
      {"stale revision", MicMode::Mute, "translate", -1, 0, MicMode::Mute, false},
      {"stale generation", MicMode::Mute, "translate", 1, -1, MicMode::Mute, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    force_mode(c.from);
    // The snapshots are taken after force_mode, so that nothing it moves is counted as an effect
    // of the command.
    const auto before = st->mic_control();
    const auto counter = cells().mode_generation->load();
    const auto seen = events().size();
    log.clear();

    Json args = {{"mode", c.mode}, {"generation", before.generation + c.generation_offset}};
    // An offset of 1 leaves the key out, and then the revision is not compared. The stale
    // generation row uses this so that only the generation can hold it back.
    if (c.revision_offset != 1) args["expectedRevision"] = before.revision + c.revision_offset;
    auto r = ok("bridge_set_mic_mode", args);

    const auto after = st->mic_control();
    EXPECT_EQ(r["state"], Json(after));
    EXPECT_EQ(r["previousMode"], orch::to_text(c.from));
    EXPECT_EQ(after.mode, c.to);
    EXPECT_EQ(after.revision, before.revision + (c.applied ? 1 : 0));
    EXPECT_EQ(events().size(), seen + (c.applied ? 1 : 0));
    if (c.applied) {
      EXPECT_EQ(events().back(), (Json{{"event", "mic-control-state"}, {"payload", Json(after)}}));
    }

    // The bridge's cells follow only a real change, the counter first.
    const bool changed = c.applied && c.to != c.from;
    auto bridge = cells();
    // For translate to translate, applied is true and changed is false: the revision rises by 1,
    // the counter by 0, and no line is logged.
    EXPECT_EQ(bridge.mode_generation->load(), counter + (changed ? 1 : 0));
    EXPECT_EQ(bridge.mic_mode->load(), c.to);
    // Original and Translate both count as active; Mute alone does not.
    EXPECT_EQ(bridge.mic_active->load(), c.to != MicMode::Mute);
    EXPECT_EQ(log.messages("pipeline"),
              changed ? std::vector<std::string>{fmt::format("microphone mode set to {}", orch::debug_name(c.to))}
                      : std::vector<std::string>{});
  }
}

TEST_F(MicTest, SetMicModeWithoutARunningBridge) {
  // No bridge: a stale request still succeeds unchanged, a current one is refused.
  auto g = st->mic_control().generation;
  // g + 1 is not the state's generation, so the request is answered as stale before a bridge is
  // looked for.
  auto r = ok("bridge_set_mic_mode", {{"mode", "translate"}, {"generation", g + 1}});
  EXPECT_EQ(r["state"], Json(st->mic_control()));
  // The generation is current here, so the request gets past the stale check and the absent bridge
  // refuses it.
  EXPECT_EQ(invoke("bridge_set_mic_mode", {{"generation", g}}).error, "Orvenna is not running");

  // The room-microphone bridge runs, but has no microphone control.
  run_bridge(Outcome::SucceedRoom);
  EXPECT_EQ(ok("bridge_status")["roomMicrophone"], true);
  EXPECT_EQ(invoke("bridge_set_mic_mode", {{"mode", "translate"}, {"generation", generation}}).error,
            "Orvenna is not running");
  // The refused request must not have touched the room bridge's counter.
  EXPECT_EQ(cells().mode_generation->load(), 0u);

  // A bridge whose own flag has dropped (its release is under way) counts as stopped too.
  ok("bridge_stop");
  // Starting again also refreshes generation, which keeps the request below from being answered as
  // stale before the running flag is looked at.
  run_bridge();
  cells().running->store(false);
  EXPECT_EQ(invoke("bridge_set_mic_mode", {{"mode", "translate"}, {"generation", generation}}).error,
            "Orvenna is not running");
}

TEST_F(MicTest, PhrasesAndTextsAreQueuedUntrimmedOutsideOriginal) {
  // Blank texts are answered before the bridge is even looked for.
  for (const char* blank : {"", "  \t\n", "\u3000"}) {
    // The third blank is U+3000, the ideographic space, so blank means more than ASCII whitespace.
    // The reply is a null value, not an error.
    EXPECT_EQ(ok("bridge_speak_text", {{"text", blank}}), nullptr);
    EXPECT_EQ(ok("bridge_say_phrase", {{"label", "Hi"}, {"text", blank}}), nullptr);
  }
  EXPECT_EQ(invoke("bridge_speak_text", {{"text", "hello"}}).error, "Orvenna is not running");
  EXPECT_EQ(invoke("bridge_say_phrase", {{"label", "Hi"}, {"text", "Hi"}}).error, "Orvenna is not running");

  run_bridge();
  force_mode(MicMode::Original);
  EXPECT_EQ(invoke("bridge_speak_text", {{"text", "hello"}}).error, kOriginalBlocks);
  EXPECT_EQ(invoke("bridge_say_phrase", {{"label", "Hi"}, {"text", "Hi"}}).error, kOriginalBlocks);
  // A refusal in Original mode must leave nothing behind that would play after a later mode
  // change.
  EXPECT_TRUE(queued().empty());

  force_mode(MicMode::Mute);
  EXPECT_EQ(ok("bridge_speak_text", {{"text", " hello there "}}), nullptr);
  EXPECT_EQ(ok("bridge_say_phrase", {{"label", ""}, {"text", " Thanks "}}), nullptr);
  force_mode(MicMode::Translate);
  EXPECT_EQ(ok("bridge_speak_text", {{"text", "and you"}}), nullptr);
  EXPECT_EQ(ok("bridge_speak_text", {{"text", "   "}}), nullptr);
  auto items = queued();
  // Four calls succeeded but only three queued an item, because the all-blank text was answered
  // without being sent on.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(std::get<orch::InjectedText>(items[0]).text, " hello there ");
  EXPECT_EQ(std::get<orch::InjectedPhrase>(items[1]).label, "");
  EXPECT_EQ(std::get<orch::InjectedPhrase>(items[1]).text, " Thanks ");
  EXPECT_EQ(std::get<orch::InjectedText>(items[2]).text, "and you");

  // The bridge's feeder is gone.
  {
    // The block releases the starter's mutex before the commands below run.
    std::lock_guard lock(starter->mu);
    starter->queues.back().close();
  }
  EXPECT_EQ(invoke("bridge_speak_text", {{"text", "x"}}).error, "outgoing text queue is closed");
  EXPECT_EQ(invoke("bridge_say_phrase", {{"label", "x"}, {"text", "x"}}).error, "outgoing phrase queue is closed");

  // Not running is checked before the mode.
  force_mode(MicMode::Original);
  // Both reasons to refuse now hold, Original mode and a stopped bridge, so the text of the error
  // shows which check comes first.
  cells().running->store(false);
  EXPECT_EQ(invoke("bridge_speak_text", {{"text", "x"}}).error, "Orvenna is not running");
  EXPECT_EQ(invoke("bridge_say_phrase", {{"label", "x"}, {"text", "x"}}).error, "Orvenna is not running");
}

TEST_F(MicTest, FeatureReads) {
  EXPECT_EQ(ok("live_captions_available"), true);
  EXPECT_EQ(ok("bridge_mic_control_state"), Json::parse(R"({"mode":"mute","running":false,"revision":0,
                                                             "generation":0})"));

  // The relay address and the session live outside the fixture, so values left by another test are
  // cleared first, and the relay again at the end.
  relay::testing::reset();
  service::testing::reset();
  // With a session but no relay: the session is never consulted.
  service::load_session(dir / "session", "https://service.example");
  EXPECT_EQ(ok("relay_available"), false);
  relay::load_relay_address("https://relay.example");
  EXPECT_EQ(ok("relay_available"), true);
  service::testing::reset();
  // The relay address is still loaded here, so an address without a session is not enough either.
  EXPECT_EQ(ok("relay_available"), false);
  relay::testing::reset();
}

TEST_F(MicTest, UiErrorsAreOneRedactedLineCappedAtTheLogLimit) {
  auto report = [&](Json args) {
    auto r = invoke("report_ui_error", std::move(args));
    return r.ok ? Json{{"value", r.value}} : Json{{"error", r.error}};
  };
  // The secret has to be registered before the report, since masking works on registered values.
  diagnostics::register_secret("ui-secret-9b27c4");

  std::string message = "TypeError: broken\nat ui-secret-9b27c4 ";
  while (message.size() < 10'000) message += "word ";
  // The loop overshoots by a few characters and the resize cuts to exactly 10,000, long enough to
  // be truncated. The line break near the start must come out as a visible \n.
  message.resize(10'000);
  EXPECT_EQ(report({{"source", "window.error"}, {"message", message}})["value"], nullptr);

  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, diagnostics::Level::Error);
  EXPECT_EQ(lines[0].target, "ui");
  const std::string head = "source=window.error reason=TypeError: broken\\nat [redacted] word ";
  EXPECT_TRUE(lines[0].message.starts_with(head)) << lines[0].message.substr(0, 80);
  // The cap counts the text before the marker, so a cut line is longer than the cap by the
  // marker's length.
  EXPECT_EQ(lines[0].message.size(), diagnostics::kRedactCap + diagnostics::kTruncatedMarker.size());
  EXPECT_TRUE(lines[0].message.ends_with(diagnostics::kTruncatedMarker));
  EXPECT_EQ(lines[0].message.find(diagnostics::kTruncatedMarker), diagnostics::kRedactCap);

  // The source is its own part: a secret there is masked too. No operation lines either way.
  report({{"source", "ui-secret-9b27c4"}, {"message", "short"}});
  EXPECT_EQ(log.messages("ui").back(), "source=[redacted] reason=short");
  EXPECT_TRUE(log.messages("command").empty());
  EXPECT_EQ(report({{"source", "x"}})["error"], "command report_ui_error missing required key message");
}

}  // namespace
