#pragma once
// Redaction of everything that is logged or shown as a status text: registered credentials,
// credential-shaped and speech-shaped text, line breaks and excess length.

#include <string>
#include <string_view>

namespace settings {
struct Settings;
}

namespace diagnostics {

// The most characters (code points) a redacted text keeps before the truncation marker.
inline constexpr std::size_t kRedactCap = 8192;
inline constexpr std::string_view kTruncatedMarker = "\xE2\x80\xA6[truncated]";

// Returns the text with every registered secret replaced by "[redacted]", the values found by the
// fixed credential and content patterns replaced, line feeds and carriage returns escaped as the
// two-character sequences \n and \r, and the result capped at kRedactCap characters. Any thread.
std::string redact(std::string_view text);

// Adds a secret to the process-wide list. Empty texts and texts already present are ignored; the
// list only grows, so a replaced credential stays redacted until the process ends.
void register_secret(std::string secret);

// Registers the service credentials of a settings record (OpenAI, Gemini, Ark, openspeech and
// Soniox keys, in that order, untrimmed, empty ones skipped). Call it as soon as a record arrives,
// before anything that could log one of them runs.
void register_settings(const settings::Settings& settings);

}  // namespace diagnostics
