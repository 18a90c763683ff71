/*
 * Turns a finished sentence and its translation into a caption for the orchestrator when the two
 * texts form a Chinese–English pair. The checks run in order: trimmed text, guessed languages,
 * direction, then fillers. Each failing check returns before the id is made or anything is
 * emitted. The trimmed views serve the comparison and the guesses alone; the caption carries both
 * texts as received.
 */
#include "pipeline/s2s/room_captions.hpp"

#include <array>
#include <string>
#include <string_view>

#include "audio/native/ov_audio.h"
#include "pipeline/noise/noise.hpp"
#include "pipeline/orchestrator/caption_event.hpp"
#include "text/uuid.hpp"

namespace pipeline::s2s {

namespace {

constexpr std::int32_t kEnglish = 1;
constexpr std::int32_t kChinese = 2;

std::string_view trim_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::int32_t guess(std::string_view text) { return ov_caption_language(text.data(), text.size()); }

// The service's own idea of the source language wins over the guess when it names one of the two.
std::int32_t source_language(std::string_view detected, std::int32_t guessed) {
  // Compares only the part before the first hyphen, so "zh-CN" counts as "zh". Without a hyphen,
  // find gives npos and substr takes the whole text.
  const auto primary = detected.substr(0, detected.find('-'));
  if (primary == "zh") return kChinese;
  if (primary == "en") return kEnglish;
  return guessed;
}

bool is_filler(std::string_view text) {
  if (noise::is_noise(text)) return true;
  std::string lower(noise::trim_outer_punct(text));
  for (char& c : lower) {
    // Lowers ASCII letters only, so "HMM" matches "hmm" while the bytes of Chinese UTF-8 text stay
    // untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  constexpr std::array<std::string_view, 6> kFillers{"mmm", "hmm", "mm", "hm", "uh", "um"};
  for (auto f : kFillers)
    if (lower == f) return true;
  return false;
}

}  // namespace

void emit_room_caption(const CaptionRows& rows, const ast_proto::ast::TranslateResponse& source,
                       const ast_proto::ast::TranslateResponse& translation, std::uint64_t at_ms) {
  const auto s = trim_space(source.text);
  const auto t = trim_space(translation.text);
  if (s.empty() || t.empty() || s == t) return;
  const std::int32_t ls = guess(s);
  const std::int32_t lt = guess(t);
  // Equal guesses drop the pair before the service's detected language is looked at.
  if (ls == lt) return;
  const std::int32_t from = source_language(source.detected_language, ls);
  orchestrator::CaptionEvent event;
  // The target rests on the guess alone. A detected "en" with guesses ls = 2 and lt = 1 gives from
  // = 1, matches neither branch and is dropped.
  if (from == kChinese && lt == kEnglish) {
    event.direction = orchestrator::Direction::Outgoing;
    event.source_language = "zh";
    event.target_language = "en";
  } else if (from == kEnglish && lt == kChinese) {
    event.direction = orchestrator::Direction::Incoming;
    event.source_language = "en";
    event.target_language = "zh";
  } else {
    return;
  }
  if (is_filler(source.text)) return;
  event.id = text::new_uuid();
  event.source_text = source.text;
  event.translated_text = translation.text;
  event.at = at_ms;
  event.phase = orchestrator::Phase::Tts;
  event.segment_id = rows.segment_id();
  orchestrator::emit_caption(rows.app(), orchestrator::RoomCaptionEvent{std::move(event), rows.generation()});
}

}  // namespace pipeline::s2s
