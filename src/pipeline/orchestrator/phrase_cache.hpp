#pragma once
// Quick phrases are short and spoken often, so their synthesised speech is kept on disk and
// reused across bridges and runs: "<audio cache>/phrases/{key:016x}.wav", keyed by voice and text.
//
// A cache file is only ever replaced whole (written under a temporary name and renamed), so
// concurrent requests for the same phrase each synthesise and the last rename wins; a reader sees
// no file or a complete one. A file that cannot be read as WAV, or holds no samples, counts as a
// miss and is replaced by a fresh synthesis.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pipeline/orchestrator/synthesis_choice.hpp"
#include "rt/task.hpp"

namespace pipeline::orchestrator {

// SipHash with `c` compression and `d` finalisation rounds, 64-bit output.
std::uint64_t siphash(std::span<const unsigned char> data, std::uint64_t k0, std::uint64_t k1, int c, int d) noexcept;

// SipHash-1-3 with zero keys over voice, 0xFF, text, 0xFF, exactly as given (no trimming).
std::uint64_t phrase_cache_key(std::string_view voice, std::string_view text) noexcept;

// "<audio cache>/phrases", created private (0700) if missing.
std::filesystem::path phrase_cache_dir();

struct PhraseAudio {
  std::vector<float> samples;  // mono, nominally -1..1
  std::uint32_t sample_rate = 0;
  std::filesystem::path path;  // the cache file
};

// The phrase's speech from the cache, else synthesised at speed 1.0 and stored. A stream whose
// rate changes is converted to its first chunk's rate. Throws the synthesis error, OvError
// "synthesis returned no audio for {text}", the WAV writer's error, or "phrase cache {path}: {error}"
// when the stored file cannot be put in place. File work runs on the blocking pool.
rt::Task<PhraseAudio> phrase_audio(PhraseTts tts, std::string text);

// The warm-up of a bridge start: each (label, text) pair's audio prepared in list order, one at a
// time; a failure is one Warn line and the next phrase follows. Never fails as a whole.
rt::Task<void> warm_up_phrases(std::vector<std::pair<std::string, std::string>> phrases, PhraseTts tts);
// The same, detached: it runs to its end even when the start fails later or the bridge is released.
void spawn_phrase_warm_up(std::vector<std::pair<std::string, std::string>> phrases, PhraseTts tts);

}  // namespace pipeline::orchestrator
