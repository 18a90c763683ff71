#pragma once
// The wire codec of the realtime transcription-and-translation WebSocket: the opening message, the
// audio frames and the responses. Pure; the connection lives with the caption runner.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pipeline::providers::soniox {

struct SonioxToken {
  std::string text;
  bool is_final = false;
  std::optional<std::string> translation_status;

  // Tokens without the status, or with any other, are words of the spoken language.
  bool is_translation() const { return translation_status == "translation"; }
  bool is_end_marker() const { return text == "<end>" || text == "<fin>"; }
  bool operator==(const SonioxToken&) const = default;
};

struct SonioxResponse {
  std::vector<SonioxToken> tokens;
  std::optional<bool> finished;
  std::optional<std::int64_t> error_code;
  std::optional<std::string> error_message;
};

// Reads one response; unknown keys are ignored, a repeated key or a wrong type throws
// text::json_strict::Error.
SonioxResponse decode_response(std::string_view text);

// The opening message. It carries the API key, so it must never be logged.
std::string first_message(std::string_view api_key, std::string_view source_language, std::string_view target_language);

// 100 ms of 16 kHz mono signed 16-bit little-endian audio.
inline constexpr std::size_t kFrameBytes = 3200;

// Appends the samples as PCM16 (limited to -1..1, × 32767, truncated; NaN as 0).
void append_pcm16(std::string& buffer, std::span<const float> samples);
// Cuts the first full frame off the buffer, if it holds one.
std::optional<std::string> take_frame(std::string& buffer);

}  // namespace pipeline::providers::soniox
