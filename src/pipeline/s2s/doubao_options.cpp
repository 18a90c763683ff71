/*
 * User settings are turned into a DoubaoOptions value, and that value together with the session's
 * languages and mode into the request that starts a session; audio requests are built separately
 * from float samples. Free text passes through lines, pairs and trim, which work on views into the
 * caller's string and copy only what is kept. Blank or malformed entries disappear there, so the
 * request builder can treat an empty option as not set.
 */
#include "pipeline/s2s/doubao_options.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace pipeline::s2s {

namespace {

// Length of the white-space character (Unicode White_Space) starting at s[i], or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  // Plain char may be signed, in which case bytes from 0x80 up would be negative and fail the
  // comparisons below.
  auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // Reading past the end yields 0, which matches none of the patterns, so a sequence cut short is
  // not taken for white space.
  auto byte = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && byte(1) == 0x80) {
    unsigned d = byte(2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000..200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character ending just before s[end], or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  // Three bytes are enough because no recognised space is longer. For E3 80 80 the first two steps
  // land on continuation bytes and the third finds the lead byte. A four-byte character shows only
  // continuation bytes and gives 0.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    std::size_t start = end - len;
    // Only try a start that is not a continuation byte.
    if ((static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) continue;
    // The length must match exactly, so that the space found ends at the given end and not before
    // it.
    return space_at(s, start) == len ? len : 0;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t n = space_at(s, b);
    if (n == 0) break;
    b += n;
  }
  std::size_t e = s.size();
  // Stopping at b keeps the length from going below zero; text made only of white space was
  // already consumed from the front and yields an empty view.
  while (e > b) {
    std::size_t n = space_before(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

// Lines split at line feeds, a carriage return before the feed dropped.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // A final line feed adds no empty line: "a\r\nb\n" gives "a" and "b". The views point into the
  // given text and are valid only as long as it is.
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t stop = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, stop - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

TextPairs pairs(std::string_view text) {
  TextPairs out;
  for (std::string_view line : lines(text)) {
    std::size_t eq = line.find('=');
    // Only the first equals sign separates, so "a=b=c" gives the key "a" and the value "b=c".
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    if (key.empty() || value.empty()) continue;
    out.emplace_back(std::string(key), std::string(value));
  }
  return out;
}

DoubaoOptions DoubaoOptions::from_settings(const settings::Settings& s) {
  DoubaoOptions o;
  std::string_view voice = trim(s.doubao_voice);
  // A custom voice without an id leaves speaker, resource and clone mark at their defaults, as if
  // no voice had been chosen.
  if (voice == "custom") {
    std::string_view id = trim(s.doubao_custom_voice_id);
    if (!id.empty()) {
      o.speaker = std::string(id);
      o.cloned_voice = s.doubao_custom_voice_is_clone;
      std::string_view resource = trim(s.doubao_custom_voice_resource_id);
      if (!resource.empty()) {
        o.voice_resource = std::string(resource);
      } else {
        o.voice_resource = o.cloned_voice ? "seed-icl-2.0" : "seed-tts-2.0";
      }
    }
  } else if (!voice.empty()) {
    // A built-in voice sets only the speaker; its resource stays empty.
    o.speaker = std::string(voice);
  }
  for (std::string_view line : lines(s.doubao_hot_words)) {
    std::string_view word = trim(line);
    if (!word.empty()) o.hot_words.emplace_back(word);
  }
  o.glossary = pairs(s.doubao_glossary);
  o.language = s.my_language;
  o.correct_words = pairs(s.doubao_correct_words);
  o.boosting_table_id = std::string(trim(s.doubao_boosting_table_id));
  o.regex_correct_table_id = std::string(trim(s.doubao_regex_correct_table_id));
  o.glossary_table_id = std::string(trim(s.doubao_glossary_table_id));
  // Out-of-range rates move to the nearer limit: 150 becomes 100 and -80 becomes -50.
  o.speech_rate = std::clamp(s.doubao_speech_rate, -50, 100);
  o.denoise = s.doubao_denoise;
  return o;
}

ast_proto::ast::TranslateRequest ast_start_request(std::string_view session_id, std::string_view mode,
                                                   std::string_view source_language, std::string_view target_language,
                                                   bool with_voice, const DoubaoOptions& options) {
  using namespace ast_proto;
  ast::TranslateRequest r;
  r.request_meta.emplace().session_id = std::string(session_id);
  r.event = 100;
  r.user = understanding::User{"orvenna", "orvenna", "macOS"};
  auto& source = r.source_audio.emplace();
  source.format = "wav";
  source.codec = "raw";
  source.rate = 16000;
  source.bits = 16;
  source.channel = 1;
  auto& target = r.target_audio.emplace();
  target.format = "pcm";
  target.rate = 24000;

  auto& p = r.request.emplace();
  p.mode = std::string(mode);
  p.source_language = std::string(source_language);
  p.target_language = std::string(target_language);
  // The source "zhen" marks a session that listens to both languages. It also goes without the
  // vocabulary below, whose glossary needs a single direction.
  const bool bilingual = source_language == "zhen";
  if (bilingual) p.bilingual = true;
  if (with_voice) {
    p.speech_rate = options.speech_rate;
    // A cloned voice is sent whatever the target language is, unlike the built-in ones.
    if (options.cloned_voice) {
      p.speaker = options.speaker;
      p.voice_resource = options.voice_resource;
      p.cloned_voice = true;
    } else if (target_language == "zh" || target_language == "en") {
      // The built-in voices speak only these two languages; elsewhere the service picks one.
      p.speaker = options.speaker;
      p.voice_resource = options.voice_resource;
    }
  }

  const bool vocabulary = !options.hot_words.empty() || !options.glossary.empty() || !options.correct_words.empty() ||
                          !options.boosting_table_id.empty() || !options.regex_correct_table_id.empty() ||
                          !options.glossary_table_id.empty();
  // The corpus message is created only when it has something to carry.
  if (!bilingual && vocabulary) {
    auto& c = p.corpus.emplace();
    c.boosting_table_id = options.boosting_table_id;
    c.regex_correct_table_id = options.regex_correct_table_id;
    c.glossary_table_id = options.glossary_table_id;
    c.hot_words = options.hot_words;
    // The glossary is written as my language = their language; turn it round when the speech
    // comes in the other language.
    const bool forward = source_language == options.language;
    for (const auto& [mine, theirs] : options.glossary) {
      // With "zh" as the user's language and a pair 你好=hello, English speech needs the entry hello
      // to 你好. When the turned keys repeat, the later pair wins.
      if (forward) {
        c.glossary[mine] = theirs;
      } else {
        c.glossary[theirs] = mine;
      }
    }
    if (!options.correct_words.empty()) {
      nlohmann::json object = nlohmann::json::object();  // keys kept in byte order
      for (const auto& [from, to] : options.correct_words) object[from] = to;
      // Invalid UTF-8 typed into the settings becomes a replacement character; the default handler
      // would throw. The -1 keeps the JSON on one line.
      c.correct_words = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }

  // The flag is written only to switch noise reduction off; otherwise the field stays unset.
  if (!options.denoise) r.denoise_flag = false;
  return r;
}

ast_proto::ast::TranslateRequest ast_task_request(std::string_view session_id, std::span<const float> samples) {
  ast_proto::ast::TranslateRequest r;
  r.request_meta.emplace().session_id = std::string(session_id);
  r.event = 200;
  auto& data = r.source_audio.emplace().binary_data;
  data.resize(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    float x = samples[i];
    // NaN carries no sound; everything else is clamped and truncated toward zero.
    auto v = std::isnan(x) ? std::int16_t{0} : static_cast<std::int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
    // Going through the unsigned type makes the shift below well defined for negative values. For
    // example, -0.5 truncates to -16383, which is 0xC001 and is stored as 01 C0.
    auto u = static_cast<std::uint16_t>(v);
    data[2 * i] = static_cast<std::uint8_t>(u & 0xFF);
    data[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
  }
  return r;
}

}  // namespace pipeline::s2s
