#pragma once
// Speech kept on disk for replay and export: the audio cache folder and the mono 16-bit WAV writer.
//
// The recordings hold what the user and the other participants said, so the folder is private to
// the user (0700, under the user's runtime folder, see platform::webview::user_runtime_dir) and
// every file is written whole under a temporary name and renamed into place: a reader never sees
// half a file, and a link planted under the final name is replaced rather than followed. The
// page plays these files through the asset scope "$RUNTIME/orvenna/**".

#include <cstdint>
#include <filesystem>
#include <span>

namespace pipeline::orchestrator {

// "<user runtime folder>/orvenna/audio", created (0700) with any missing parents on every call.
// A folder that cannot be created is not reported here: the write into it fails instead.
std::filesystem::path audio_cache_dir();

// Writes `samples` (mono, any rate) as a 16-bit PCM WAV file, creating or replacing `path` (0600).
// Each sample is clamped to -1..1, scaled by 32767 and truncated toward zero; NaN becomes 0.
// Blocking file I/O: call it on the blocking pool, not on a task that others wait behind.
// Throws OvError::Other "wav create {path}: {error}", "wav write: {error}" or
// "wav finalize: {error}"; on failure the previous file at `path`, if any, is left as it was.
void write_wav_pcm16(const std::filesystem::path& path, std::span<const float> samples, std::uint32_t sample_rate);

// The 16-bit value written for one sample.
std::int16_t pcm16_sample(float x) noexcept;

}  // namespace pipeline::orchestrator
