#pragma once
// The Doubao settings that shape one AST session, and the requests built from them.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pipeline/ast_proto/ast_proto.hpp"
#include "settings/settings.hpp"

namespace pipeline::s2s {

using TextPairs = std::vector<std::pair<std::string, std::string>>;

struct DoubaoOptions {
  std::string speaker;
  std::string voice_resource;
  std::vector<std::string> hot_words;  // one per non-empty line, trimmed, in order
  TextPairs glossary;                  // my language = their language
  std::string language;                // the user's language, as set
  TextPairs correct_words;             // recognised = replacement
  std::string boosting_table_id;
  std::string regex_correct_table_id;
  std::string glossary_table_id;
  std::int32_t speech_rate = 0;  // -50 to 100
  bool cloned_voice = false;
  bool denoise = true;

  // Never fails: every odd input reads as "not set".
  static DoubaoOptions from_settings(const settings::Settings& s);
};

// "key=value" lines: split at the first "=", both sides trimmed; lines without "=" or with an
// empty side are skipped. Order and duplicates are kept.
TextPairs pairs(std::string_view text);

// Event 100. `mode` is "s2s" (with_voice true) or "s2t" (with_voice false).
ast_proto::ast::TranslateRequest ast_start_request(std::string_view session_id, std::string_view mode,
                                                   std::string_view source_language, std::string_view target_language,
                                                   bool with_voice, const DoubaoOptions& options);

// Event 200 carrying 16 kHz mono samples as signed 16-bit little-endian.
ast_proto::ast::TranslateRequest ast_task_request(std::string_view session_id, std::span<const float> samples);

}  // namespace pipeline::s2s
