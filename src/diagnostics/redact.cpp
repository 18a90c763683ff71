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

// Unicode White_Space, the set OV_WS spells for the patterns.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the white-space character at text[i], or 0 when there is none.
std::size_t space_len(std::string_view text, std::size_t i) {
  if (i >= text.size()) return 0;
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) return is_space(b) ? 1 : 0;
  char32_t c = 0;
  std::size_t n = 0;
  if ((b >> 5) == 0x6) {
    c = b & 0x1F, n = 2;
  } else if ((b >> 4) == 0xE) {
    c = b & 0x0F, n = 3;
  } else {
    return 0;  // no white space is four bytes long
  }
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto cb = static_cast<unsigned char>(text[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    c = (c << 6) | (cb & 0x3F);
  }
  return is_space(c) ? n : 0;
}

std::size_t skip_space(std::string_view text, std::size_t i) {
  while (std::size_t n = space_len(text, i)) i += n;
  return i;
}

// Each pattern's group 1 (the part that stays) ends where its fixed shape says, so it is found
// by hand in the whole match: asking the regex engine for the group costs it a second, much
// slower search over the match.

// "bearer", white space; the credential starts at the first character after the white space.
std::size_t keep_bearer(std::string_view m) {
  std::size_t i = 0;
  while (i < m.size() && space_len(m, i) == 0) ++i;
  return skip_space(m, i);
}
// A name (no ':' or '='), an optional quote, white space, the first ':' or '=', white space and
// an optional quote; the value can start with neither white space nor a quote.
std::size_t keep_assignment(std::string_view m) {
  std::size_t i = skip_space(m, m.find_first_of(":=") + 1);
  if (i < m.size() && (m[i] == '"' || m[i] == '\'')) ++i;
  return i;
}
// Everything up to and including the first question mark.
std::size_t keep_address(std::string_view m) { return m.find('?') + 1; }
// The quoted member name, white space, the first ':' and white space; the value's quote goes.
std::size_t keep_member(std::string_view m) { return skip_space(m, m.find(':') + 1); }

struct PatternDef {
  const char* pattern;
  std::size_t (*keep)(std::string_view match);
};

// RE2's \s is ASCII-only; credentials followed by, say, a no-break space must still end the
// match there, so every pattern uses the full Unicode White_Space set instead.
#define OV_WS \
  "\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"

constexpr PatternDef kPatterns[] = {
    // A bearer credential after the word bearer.
    {"(?i)(bearer[" OV_WS "]+)[^" OV_WS ",;\"']+", keep_bearer},
    // The value after a key, token, authorization, secret or password name and ':' or '='.
    {"(?i)((?:api[_-]?key|access[_-]?token|authorization|secret|password)[\"']?[" OV_WS "]*[:=][" OV_WS
     "]*[\"']?)[^" OV_WS ",;\"'}]+",
     keep_assignment},
    // The query part of a web address.
    {"(?i)(https?://[^" OV_WS "?\"'<>]+\\?)[^" OV_WS "\"'<>]+", keep_address},
    // The quoted value of a JSON member that carries user speech or prompts.
    {"(?i)(\"(?:text|transcript|content|prompt|source_text|translated_text)\"[" OV_WS "]*:[" OV_WS
     "]*)\"(?:\\\\.|[^\"\\\\])*\"",
     keep_member},
};
#undef OV_WS

using PatternList = std::array<std::unique_ptr<RE2>, std::size(kPatterns)>;

const PatternList& patterns() {
  // Built once, on first use, even when the first redactions race (magic static).
  static const PatternList list = [] {
    PatternList out;
    RE2::Options options;
    options.set_log_errors(false);
    for (std::size_t i = 0; i < std::size(kPatterns); ++i) {
      out[i] = std::make_unique<RE2>(kPatterns[i].pattern, options);
    }
    return out;
  }();
  return list;
}

// Replaces every non-overlapping match, left to right, by its group 1 and "[redacted]". A text
// without a match is left untouched, without a copy.
void replace_pattern(std::string& text, const RE2& re, std::size_t (*keep)(std::string_view)) {
  const re2::StringPiece input(text);
  re2::StringPiece match;
  std::string out;
  std::size_t pos = 0;
  bool changed = false;
  while (pos < text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    const auto start = static_cast<std::size_t>(match.data() - text.data());
    if (!changed) {
      out.reserve(text.size());
      changed = true;
    }
    out.append(text, pos, start - pos);
    out.append(match.data(), keep(std::string_view(match.data(), match.size())));
    out.append("[redacted]");
    pos = start + match.size();  // no pattern matches the empty text
  }
  if (!changed) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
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
  const auto& compiled = patterns();
  for (std::size_t i = 0; i < compiled.size(); ++i) replace_pattern(text, *compiled[i], kPatterns[i].keep);
  replace_all(text, "\n", "\\n");
  replace_all(text, "\r", "\\r");
  cap(text);
  return text;
}

}  // namespace diagnostics
