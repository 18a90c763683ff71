#pragma once
// Scripted stand-ins for the recognition, translation and synthesis services, for tests of the
// pipeline, the caption sessions and the bridge. They keep the contract of the real clients: they
// accept overlapping calls, report through the channels they are given and release them when the
// call ends, and pass chat replies through sanitize_llm_output. Each records its calls.
//
// Header-only: include "support/providers/fake_providers.hpp" and link ov_provider.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/ov_error.hpp"
#include "pipeline/provider/provider.hpp"
#include "rt/channel.hpp"
#include "rt/task.hpp"

namespace test_support {

namespace provider = pipeline::provider;

// Reports what it is scripted to report, at given points of the audio stream.
class FakeAsr final : public provider::AsrProvider {
 public:
  struct Step {
    // Sent once this many chunks have arrived; steps past the end of the stream are sent when it ends.
    std::size_t after_chunks = 0;
    std::optional<std::string> partial;
    std::optional<provider::DefiniteSegment> definite;
    // Sent once the audio has ended and the test has called release() for it, like a result that
    // comes late while the service finishes; later steps wait behind it.
    bool held = false;
  };
  struct Script {
    std::vector<Step> steps;
    provider::Transcript result;
    std::optional<OvError> error;  // thrown once the stream has ended and the steps were sent
  };
  // How a call ends, where it is not simply with its audio.
  struct Ending {
    // Returns (or throws the script's error) after this many chunks, while the audio is still open.
    std::optional<std::size_t> after_chunks;
    // Never returns once its audio has ended, like a service that never closes its side.
    bool hang_after_audio;
  };
  struct Call {
    std::optional<std::string> language;
    std::vector<std::string> context;
    std::vector<std::vector<float>> chunks;
  };

  explicit FakeAsr(Script script = {}) : script_(std::move(script)) {}

  void set_script(Script script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
  }
  // Call i runs scripts[i] and ends as endings[i]; calls past the lists run the common script and
  // end with their audio.
  void set_scripts(std::vector<Script> scripts, std::vector<Ending> endings = {}) {
    std::lock_guard lock(mu_);
    per_call_ = std::move(scripts);
    endings_ = std::move(endings);
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Lets the next held step of a running call (or of the next one to reach it) be sent.
  void release() { (void)releases_.first.try_send(1); }

  rt::Task<provider::Transcript> transcribe(provider::AudioStream audio, std::optional<std::string> language,
                                            std::vector<std::string> context,
                                            std::optional<provider::PartialSender> partial,
                                            std::optional<provider::DefiniteSender> definite) override {
    Script script;
    Ending ending{std::nullopt, false};
    std::size_t index;
    {
      std::lock_guard lock(mu_);
      index = calls_.size();
      script = index < per_call_.size() ? per_call_[index] : script_;
      if (index < endings_.size()) ending = endings_[index];
      calls_.push_back(Call{language, context, {}});
    }
    std::size_t next = 0;
    auto send_due = [&](std::size_t received) {
      for (; next < script.steps.size() && !script.steps[next].held && script.steps[next].after_chunks <= received;
           ++next)
        send(script.steps[next], partial, definite);
    };
    std::size_t received = 0;
    send_due(0);
    bool ended_early = false;
    while (auto chunk = co_await audio.recv()) {
      ++received;
      {
        std::lock_guard lock(mu_);
        calls_[index].chunks.push_back(std::move(*chunk));
      }
      send_due(received);
      if (ending.after_chunks && received >= *ending.after_chunks) {
        ended_early = true;
        break;
      }
    }
    if (!ended_early) {
      send_due(std::numeric_limits<std::size_t>::max());
      while (next < script.steps.size()) {
        if (!co_await releases_.second.recv()) break;
        send(script.steps[next++], partial, definite);
        send_due(std::numeric_limits<std::size_t>::max());
      }
    }
    if (ending.hang_after_audio && !ended_early) co_await rt::sleep(std::chrono::hours(24));
    if (script.error) throw *script.error;
    co_return script.result;  // the senders are released with this frame
  }

 private:
  static void send(const Step& step, std::optional<provider::PartialSender>& partial,
                   std::optional<provider::DefiniteSender>& definite) {
    if (step.partial && partial) (void)partial->try_send(*step.partial);
    if (step.definite && definite) (void)definite->try_send(*step.definite);
  }

  mutable std::mutex mu_;
  Script script_;
  std::vector<Script> per_call_;
  std::vector<Ending> endings_;
  std::vector<Call> calls_;
  std::pair<rt::Sender<int>, rt::Receiver<int>> releases_ = rt::unbounded_channel<int>();
};

// Translates by a function of the call; "[<target>] <text>" unless told otherwise.
class FakeLlm final : public provider::LlmProvider {
 public:
  struct TranslateCall {
    std::string text;
    std::string target_language;
    std::optional<std::string> source_hint;
    std::optional<std::string> background;
    std::vector<provider::HistoryPair> history;
  };
  // The raw reply (before clean-up), or throws OvError to fail the call.
  using Reply = std::function<std::string(const TranslateCall&)>;

  explicit FakeLlm(Reply reply = {}) : reply_(std::move(reply)) {}

  void set_reply(Reply reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }
  std::vector<TranslateCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::pair<std::string, std::string>> completions() const {
    std::lock_guard lock(mu_);
    return completions_;
  }

  rt::Task<std::string> translate(std::string text, std::string target_language, std::optional<std::string> source_hint,
                                  std::optional<std::string> background,
                                  std::vector<provider::HistoryPair> history) override {
    TranslateCall call{std::move(text), std::move(target_language), std::move(source_hint), std::move(background),
                       std::move(history)};
    Reply reply;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
      reply = reply_;
    }
    std::string raw = reply ? reply(call) : "[" + call.target_language + "] " + call.text;
    co_return provider::sanitize_llm_output(raw);
  }

  rt::Task<std::string> complete(std::string system, std::string user) override {
    {
      std::lock_guard lock(mu_);
      completions_.emplace_back(system, user);
    }
    co_return provider::sanitize_llm_output(user);
  }

 private:
  mutable std::mutex mu_;
  Reply reply_;
  std::vector<TranslateCall> calls_;
  std::vector<std::pair<std::string, std::string>> completions_;
};

// Speaks by a function of the text: by default one 24 kHz chunk of 240 samples per character.
class FakeTts final : public provider::TtsProvider {
 public:
  struct Call {
    std::string text;
    std::string voice;
    float speed = 1.0f;
  };
  // The stream's items, or throws OvError to refuse the request.
  using Speak = std::function<std::vector<provider::TtsItem>(const Call&)>;

  explicit FakeTts(Speak speak = {}) : speak_(std::move(speak)) {}

  void set_speak(Speak speak) {
    std::lock_guard lock(mu_);
    speak_ = std::move(speak);
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  static std::vector<provider::TtsItem> default_speech(const Call& call) {
    std::vector<provider::TtsItem> items;
    items.emplace_back(provider::TtsChunk{std::vector<float>(call.text.size() * 240, 0.25f), 24000});
    return items;
  }

  rt::Task<provider::TtsStream> synthesize(std::string text, std::string voice, float speed) override {
    Call call{std::move(text), std::move(voice), speed};
    Speak speak;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
      speak = speak_;
    }
    auto items = speak ? speak(call) : default_speech(call);
    auto [tx, rx] = rt::unbounded_channel<provider::TtsItem>();
    for (auto& item : items) (void)tx.try_send(std::move(item));
    co_return std::move(rx);  // the stream ends when `tx` goes with this frame
  }

 private:
  mutable std::mutex mu_;
  Speak speak_;
  std::vector<Call> calls_;
};

// Hands every synthesis stream to the test, which feeds it item by item (chunks in any order of
// sentences, a rate change midway, an error) and ends it with end(); a stream never ended stalls.
class HeldTts final : public provider::TtsProvider {
 public:
  struct Held {
    std::string text;
    rt::Sender<provider::TtsItem> tx;
  };

  std::size_t count() const {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  std::string text(std::size_t n) const {
    std::lock_guard lock(mu_);
    return held_.at(n).text;
  }
  void feed(std::size_t n, provider::TtsItem item) {
    std::lock_guard lock(mu_);
    (void)held_.at(n).tx.try_send(std::move(item));
  }
  void end(std::size_t n) {
    std::lock_guard lock(mu_);
    held_.at(n).tx.close();
  }

  rt::Task<provider::TtsStream> synthesize(std::string text, std::string, float) override {
    auto [tx, rx] = rt::unbounded_channel<provider::TtsItem>();
    {
      std::lock_guard lock(mu_);
      held_.push_back(Held{std::move(text), std::move(tx)});
    }
    co_return std::move(rx);
  }

 private:
  mutable std::mutex mu_;
  std::deque<Held> held_;
};

}  // namespace test_support
