#include "diagnostics/redact.hpp"

#include <re2/re2.h>

#include <array>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "settings/settings.hpp"

namespace diagnostics {

namespace {

std::shared_mutex g_secrets_mutex;
std::vector<std::string> g_secrets;

// RE2's \s is ASCII-only; credentials followed by, say, a no-break space must still end the
// match there, so every pattern uses the full Unicode White_Space set instead.
#define OV_WS "\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"

constexpr const char* kPatterns[] = {
    // A bearer credential after the word bearer.
    "(?i)(bearer[" OV_WS "]+)[^" OV_WS ",;\"']+",
    // The value after a key, token, authorization, secret or password name and ':' or '='.
    "(?i)((?:api[_-]?key|access[_-]?token|authorization|secret|password)[\"']?[" OV_WS "]*[:=][" OV_WS
    "]*[\"']?)[^" OV_WS ",;\"'}]+",
    // The query part of a web address.
    "(?i)(https?://[^" OV_WS "?\"'<>]+\\?)[^" OV_WS "\"'<>]+",
    // The quoted value of a JSON member that carries user speech or prompts.
    "(?i)(\"(?:text|transcript|content|prompt|source_text|translated_text)\"[" OV_WS "]*:[" OV_WS
    "]*)\"(?:\\\\.|[^\"\\\\])*\"",
};
#undef OV_WS

using PatternList = std::array<std::unique_ptr<RE2>, std::size(kPatterns)>;

const PatternList& patterns() {
  // Built once, on first use, even when the first redactions race (magic static).
  static const PatternList list = [] {
    PatternList out;
    RE2::Options options;
    options.set_log_errors(false);
    for (std::size_t i = 0; i < std::size(kPatterns); ++i) out[i] = std::make_unique<RE2>(kPatterns[i], options);
    return out;
  }();
  return list;
}

void replace_all(std::string& text, std::string_view needle, std::string_view with) {
  std::size_t pos = text.find(needle);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  while (pos != std::string::npos) {
    out.append(text, from, pos - from);
    out.append(with);
    from = pos + needle.size();
    pos = text.find(needle, from);
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

// Length in bytes of the character starting at text[i]; an invalid byte counts as one character.
std::size_t char_len(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (len == 1 || i + len > text.size()) return 1;
  for (std::size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  }
  return len;
}

void cap(std::string& text) {
  if (text.size() <= kRedactCap) return;  // fewer bytes than the cap means fewer characters too
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < text.size() && chars < kRedactCap) {
    i += char_len(text, i);
    ++chars;
  }
  if (i >= text.size()) return;
  text.resize(i);
  text.append(kTruncatedMarker);
}

}  // namespace

namespace {

// Caller holds the write lock.
void add_secret_locked(const std::string& secret) {
  if (secret.empty()) return;  // an empty secret would match between every two characters
  for (const auto& known : g_secrets) {
    if (known == secret) return;
  }
  g_secrets.push_back(secret);
}

}  // namespace

void register_secret(std::string secret) {
  std::unique_lock lock(g_secrets_mutex);
  add_secret_locked(secret);
}

void register_settings(const settings::Settings& s) {
  std::unique_lock lock(g_secrets_mutex);
  for (const std::string* key :
       {&s.openai_api_key, &s.gemini_api_key, &s.ark_api_key, &s.openspeech_access_token, &s.soniox_api_key}) {
    add_secret_locked(*key);
  }
}

std::string redact(std::string_view input) {
  std::string text(input);
  {
    std::shared_lock lock(g_secrets_mutex);
    for (const auto& secret : g_secrets) replace_all(text, secret, "[redacted]");
  }
  for (const auto& re : patterns()) RE2::GlobalReplace(&text, *re, "\\1[redacted]");
  replace_all(text, "\n", "\\n");
  replace_all(text, "\r", "\\r");
  cap(text);
  return text;
}

}  // namespace diagnostics
