/*
 * Gives tests a BridgeServices record whose entries note their arguments and then return a
 * scripted provider, a short task or nothing, so no engine runs. A test calls services(), hands
 * the record to the bridge, and afterwards reads snapshots of what was called. The entries and the
 * snapshot methods share one set of lists behind a single mutex, so the calls may come from other
 * threads than the one that checks them. Receivers, clips and streams are moved into shared
 * pointers inside the records, which keeps them open after the entry has returned.
 */
#pragma once
// Recording stand-ins for what the bridge calls in the engines (provider builders, the staged
// one-sentence step, the realtime sessions), bound into a BridgeServices record. Each call is kept
// whole, including the queue receiver and the clip it was handed, so a test decides when the
// session "lets go" of them (by clearing the calls).
//
// Header-only: include "support/pipeline/fake_bridge_services.hpp" and link ov_bridge_services.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/ov_error.hpp"
#include "pipeline/orchestrator/services.hpp"
#include "support/providers/fake_providers.hpp"

namespace test_support {

namespace orc = pipeline::orchestrator;

// Script the providers and errors through the public members before the bridge can call: the
// builders read them without taking the lock. Replacing a provider pointer affects only builds
// that happen afterwards.
class FakeBridgeServices {
 public:
  // The defaulted comparison lets a test compare the whole list from builds() with an expected
  // one. Only "tts" builds can carry a resource; "asr" and "llm" are recorded with nullopt.
  struct Build {
    std::string what;  // "asr", "llm", "tts"
    orc::ProviderFamily family = orc::ProviderFamily::Doubao;
    std::optional<std::string> resource;
    bool operator==(const Build&) const = default;
  };
  // One shape serves three engines, so some fields stay at their defaults: "openai" and "gemini"
  // leave source_language and options empty, while "doubao" leaves key empty. A doubao session
  // started without an audio output also keeps a null clip and an output_rate of 0.
  struct Session {
    std::string engine;  // "openai", "gemini", "doubao"
    std::string key;
    std::optional<std::string> source_language;  // Doubao only
    std::string target_language;
    std::string id;
    std::optional<std::string> source_path;
    std::optional<pipeline::s2s::DoubaoOptions> options;
    // Shared, so that a copy from sessions() refers to the same receiver as the recorder. The
    // receiver goes only when both the recorded entry and the test's copies are gone.
    std::shared_ptr<pipeline::live_audio::Receiver> input;
    std::shared_ptr<orc::ClipTx> clip;
    orc::SharedFlag running;
    std::uint64_t generation = 0;
    std::uint32_t output_rate = 0;
    orc::Direction direction = orc::Direction::Outgoing;
  };
  // A segment's audio stream is stored unread, so a test can take the chunks from it itself. No
  // method clears these entries, so the streams stay open as long as the recorder or a copied
  // entry lives.
  struct Segment {
    std::string id, source_language, target_language, voice;
    std::vector<std::string> earlier_sources;
    std::shared_ptr<pipeline::provider::AudioStream> chunks;
    // The same object the caller passed, not a copy of its value, so a time set later is visible
    // here too.
    std::shared_ptr<orc::OnceInstant> end_of_input;
    std::uint32_t output_rate = 0;
    orc::Direction direction = orc::Direction::Outgoing;
  };
  // Filled by position from brace lists in services(), so the order of the fields matters:
  // swapping two neighbours of the same type, such as has_asr and has_llm, would still compile and
  // record the wrong values. The "live" runner leaves target_language and id empty, and only
  // "soniox" and "doubao" set key.
  struct Caption {
    std::string runner;  // "doubao", "soniox", "asr", "live"
    std::string key;     // Soniox key, or the Doubao app id and token joined by "/"
    std::string source_language, target_language, id;
    std::shared_ptr<pipeline::live_audio::Receiver> input;
    bool has_asr = false, has_llm = false;
    std::uint64_t generation = 0;
  };
  // An original-captions session; `ended` turns true when its task is aborted or finished.
  struct OriginalCaption {
    std::string language;
    bool has_asr = false;
    std::shared_ptr<pipeline::live_audio::Receiver> input;
    orc::SharedFlag active;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  // Holds most arguments of the staged step. The clip, the app handle and the time point are not
  // kept, and of the source audio only its presence is noted. This too is filled by position, so a
  // new field must be added to the brace list at the same place.
  struct Definite {
    orc::ProviderSet providers;
    std::string sentence, segment_id, row_id, source_language, target_language, voice;
    float speed = 0.0f;
    std::uint32_t output_rate = 0;
    orc::Direction direction = orc::Direction::Outgoing;
    orc::TranslationHistory history;
    orc::SharedFlag running;
    std::uint64_t at_ms = 0;
    bool has_source_audio = false;
  };

  // Built providers are these fakes; a builder scripted to fail throws its error instead.
  std::shared_ptr<FakeAsr> asr = std::make_shared<FakeAsr>();
  std::shared_ptr<FakeLlm> llm = std::make_shared<FakeLlm>();
  std::shared_ptr<FakeTts> tts = std::make_shared<FakeTts>();
  std::optional<OvError> asr_error, llm_error, tts_error;
  // Thrown by the staged step after it was recorded.
  std::optional<OvError> definite_error;

  // Returns a copy made under the lock, so the result does not change while later calls are
  // recorded; call again to see those.
  std::vector<Build> builds() const {
    std::lock_guard lock(mu_);
    return builds_;
  }
  std::vector<Session> sessions() const {
    std::lock_guard lock(mu_);
    return sessions_;
  }
  // Drops every recorded session's receiver and clip (unless the test kept a copy).
  void clear_sessions() {
    std::lock_guard lock(mu_);
    sessions_.clear();
  }
  std::vector<Caption> captions() const {
    std::lock_guard lock(mu_);
    return captions_;
  }
  void clear_captions() {
    std::lock_guard lock(mu_);
    captions_.clear();
  }
  std::vector<OriginalCaption> original_captions() const {
    std::lock_guard lock(mu_);
    return originals_;
  }
  std::vector<Segment> segments() const {
    std::lock_guard lock(mu_);
    return segments_;
  }
  std::vector<Definite> definites() const {
    std::lock_guard lock(mu_);
    return definites_;
  }

  // The record bound to this recorder; it must outlive every call made through the record.
  orc::BridgeServices services() {
    // Every entry captures this recorder's address. The entries are plain functions, not
    // coroutines, so a call is recorded at once, before anyone awaits the task it returns.
    orc::BridgeServices s;
    s.build_asr_provider = [this](const settings::Settings&,
                                  orc::ProviderFamily family) -> pipeline::provider::SharedAsr {
      // Recorded before the scripted error is thrown, so a failed build still shows in builds().
      // The family is only noted: any family gets the same fake.
      record({"asr", family, std::nullopt});
      if (asr_error) throw *asr_error;
      return asr;
    };
    s.build_llm_provider = [this](const settings::Settings&,
                                  orc::ProviderFamily family) -> pipeline::provider::SharedLlm {
      record({"llm", family, std::nullopt});
      if (llm_error) throw *llm_error;
      return llm;
    };
    s.build_tts_provider_with_resource = [this](const settings::Settings&, orc::ProviderFamily family,
                                                std::optional<std::string> resource) -> pipeline::provider::SharedTts {
      record({"tts", family, std::move(resource)});
      if (tts_error) throw *tts_error;
      return tts;
    };
    s.pipeline_one_definite = [this](platform::webview::AppHandle, orc::ProviderSet providers, std::string sentence,
                                     std::string segment_id, std::string row_id, std::string source, std::string target,
                                     std::string voice, float speed, std::uint32_t output_rate,
                                     orc::Direction direction, orc::ClipTx, orc::TranslationHistory history,
                                     orc::SharedFlag running, std::chrono::steady_clock::time_point,
                                     std::uint64_t at_ms, std::optional<orc::SourceAudio> source_audio) {
      // The error is copied out under the lock and thrown later inside the task, after the lock
      // has been released.
      std::optional<OvError> error;
      {
        std::lock_guard lock(mu_);
        definites_.push_back({std::move(providers), std::move(sentence), std::move(segment_id), std::move(row_id),
                              std::move(source), std::move(target), std::move(voice), speed, output_rate, direction,
                              std::move(history), std::move(running), at_ms, source_audio.has_value()});
        error = definite_error;
      }
      return finish(std::move(error));
    };
    // Returns nothing and starts nothing: the segment is only stored, and the playback queue and
    // histories it was given are dropped.
    s.spawn_segment_processor =
        [this](platform::webview::AppHandle, orc::Direction direction, pipeline::provider::AudioStream chunks,
               std::shared_ptr<orc::OnceInstant> end_of_input, orc::SourceHistory, std::vector<std::string> earlier,
               std::string source, std::string target, std::string voice, orc::ProviderSet,
               std::shared_ptr<orc::PlaybackQueue>, std::uint32_t output_rate, std::string id, orc::TranslationHistory,
               orc::SharedFlag) {
          std::lock_guard lock(mu_);
          segments_.push_back({std::move(id), std::move(source), std::move(target), std::move(voice),
                               std::move(earlier), std::make_shared<pipeline::provider::AudioStream>(std::move(chunks)),
                               std::move(end_of_input), output_rate, direction});
        };
    s.run_doubao_captions = [this](pipeline::s2s::DoubaoOptions, std::string app_id, std::string token,
                                   pipeline::live_audio::Receiver input, orc::SharedFlag, std::uint64_t generation,
                                   std::string source, std::string target, std::string id,
                                   platform::webview::AppHandle) {
      // App id "a1" and token "t2" are recorded as the key "a1/t2". The receiver moves into the
      // record, so the caption input stays open although the returned task finishes straight away.
      caption({"doubao", app_id + "/" + token, std::move(source), std::move(target), std::move(id),
               std::make_shared<pipeline::live_audio::Receiver>(std::move(input)), false, false, generation});
      return finish(std::nullopt);
    };
    s.run_soniox_captions = [this](platform::webview::AppHandle, std::string key, std::string source,
                                   std::string target, std::string id, pipeline::live_audio::Receiver input,
                                   orc::SharedFlag, std::uint64_t generation) {
      caption({"soniox", std::move(key), std::move(source), std::move(target), std::move(id),
               std::make_shared<pipeline::live_audio::Receiver>(std::move(input)), false, false, generation});
      return finish(std::nullopt);
    };
    s.run_asr_captions = [this](pipeline::provider::SharedAsr asr_used, pipeline::provider::SharedLlm llm_used,
                                pipeline::live_audio::Receiver input, platform::webview::AppHandle, std::string source,
                                std::string target, std::string id, orc::SharedFlag, std::uint64_t generation) {
      // Providers are noted only as present or not, which shows whether the bridge passed a null
      // pointer.
      caption({"asr", "", std::move(source), std::move(target), std::move(id),
               std::make_shared<pipeline::live_audio::Receiver>(std::move(input)), asr_used != nullptr,
               llm_used != nullptr, generation});
      return finish(std::nullopt);
    };
    s.run_live_line = [this](platform::webview::AppHandle, std::string source, pipeline::provider::SharedAsr asr_used,
                             pipeline::live_audio::Receiver input, orc::SharedFlag, std::uint64_t generation) {
      caption({"live", "", std::move(source), "", "",
               std::make_shared<pipeline::live_audio::Receiver>(std::move(input)), asr_used != nullptr, false,
               generation});
      return finish(std::nullopt);
    };
    s.run_original_captions = [this](platform::webview::AppHandle, std::uint64_t, std::string language,
                                     pipeline::provider::SharedAsr asr_used, pipeline::live_audio::Receiver input,
                                     orc::SharedFlag, orc::SharedFlag active) {
      // Two owners share this flag: the record, where the test reads it, and the task, which sets
      // it. It is copied into the record first because the return below moves it away.
      auto ended = std::make_shared<std::atomic<bool>>(false);
      {
        std::lock_guard lock(mu_);
        originals_.push_back({std::move(language), asr_used != nullptr,
                              std::make_shared<pipeline::live_audio::Receiver>(std::move(input)), std::move(active),
                              ended});
      }
      // Unlike the other caption runners this one does not finish at once, so the bridge has a
      // running session to abort.
      return run_until_aborted(std::move(ended));
    };
    s.run_openai_realtime = realtime("openai");
    s.run_gemini_realtime = realtime("gemini");
    s.run_doubao_realtime = [this](platform::webview::AppHandle, std::uint64_t generation, orc::Direction direction,
                                   std::string id, std::optional<std::string> source_path, std::string source,
                                   std::string target, pipeline::s2s::DoubaoOptions options,
                                   pipeline::live_audio::Receiver input, orc::SharedFlag running,
                                   std::optional<orc::SessionAudioOutput> output) {
      Session call;
      call.engine = "doubao";
      call.source_language = std::move(source);
      call.target_language = std::move(target);
      call.id = std::move(id);
      call.source_path = std::move(source_path);
      call.options = std::move(options);
      call.input = std::make_shared<pipeline::live_audio::Receiver>(std::move(input));
      // Without an output there is no clip to keep; the null clip and zero rate tell a test that
      // the session was started without one.
      if (output) {
        call.output_rate = output->output_rate;
        call.clip = std::make_shared<orc::ClipTx>(std::move(output->clip));
      }
      call.running = std::move(running);
      call.generation = generation;
      call.direction = direction;
      std::lock_guard lock(mu_);
      sessions_.push_back(std::move(call));
      return finish(std::nullopt);
    };
    return s;
  }

 private:
  // Being a coroutine, it delivers the error through the task instead of throwing out of the entry
  // that called it. The error is taken by value so that the task's frame owns it.
  static rt::Task<void> finish(std::optional<OvError> error) {
    if (error) throw *error;
    co_return;
  }

  // Runs until aborted, noting its end when its frame goes.
  static rt::Task<void> run_until_aborted(std::shared_ptr<std::atomic<bool>> ended) {
    // Its destructor runs whether the sleep completes or the suspended frame is destroyed, so both
    // ways of ending set the flag. It is initialised in place, so no temporary is destroyed early
    // and sets the flag too soon.
    struct Note {
      std::shared_ptr<std::atomic<bool>> ended;
      ~Note() { ended->store(true); }
    } note{std::move(ended)};
    co_await rt::sleep(std::chrono::hours(1));
  }

  // Builds the entry shared by the two engines with the same signature. The name is captured by
  // copy because the returned function outlives this call, and it is copied again into each
  // session because the entry can be called repeatedly.
  orc::RealtimeSession realtime(std::string engine) {
    return [this, engine](platform::webview::AppHandle, std::string key, std::string target, std::string id,
                          std::optional<std::string> source_path, pipeline::live_audio::Receiver input,
                          orc::ClipTx clip, orc::SharedFlag running, std::uint64_t generation,
                          std::uint32_t output_rate, orc::Direction direction) {
      Session call;
      call.engine = engine;
      call.key = std::move(key);
      call.target_language = std::move(target);
      call.id = std::move(id);
      call.source_path = std::move(source_path);
      call.input = std::make_shared<pipeline::live_audio::Receiver>(std::move(input));
      call.clip = std::make_shared<orc::ClipTx>(std::move(clip));
      call.running = std::move(running);
      call.generation = generation;
      call.output_rate = output_rate;
      call.direction = direction;
      // Taken only once the session is complete, so a reader never sees a half-filled entry.
      std::lock_guard lock(mu_);
      sessions_.push_back(std::move(call));
      return finish(std::nullopt);
    };
  }

  void caption(Caption call) {
    std::lock_guard lock(mu_);
    captions_.push_back(std::move(call));
  }

  void record(Build build) {
    std::lock_guard lock(mu_);
    builds_.push_back(std::move(build));
  }

  // Guards the six lists below; mutable so the const snapshot methods can lock it. It also makes
  // the recorder impossible to copy or move, which keeps the address captured by the entries valid
  // for its lifetime.
  mutable std::mutex mu_;
  std::vector<Build> builds_;
  std::vector<Session> sessions_;
  std::vector<Segment> segments_;
  std::vector<Caption> captions_;
  std::vector<OriginalCaption> originals_;
  std::vector<Definite> definites_;
};

}  // namespace test_support
