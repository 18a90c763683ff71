#pragma once
// How the service's two token streams (the spoken words and their translation) become caption
// rows. A row closes at the first spoken word after an end marker, or when the owner's deadline
// after the marker passes; a translation that arrives after the next row started shows with it.
//
// `Rows` is the caption row state the rows are shown through: set_source, set_translated,
// close_row and has_text.

#include <chrono>
#include <optional>
#include <string>

#include "pipeline/providers/soniox_proto.hpp"
#include "text/utf8.hpp"

namespace pipeline::captions {

using Instant = std::chrono::steady_clock::time_point;

struct RowText {
  std::string final_text;  // finalised tokens, in arrival order
  std::string partial;     // the non-final tokens of the latest response only

  std::string display() const;
  bool blank() const;
  void clear() {
    final_text.clear();
    partial.clear();
  }
};

template <class Rows>
void close_soniox_row(Rows& rows, RowText& source, RowText& translated, std::optional<Instant>& mark) {
  mark.reset();
  if (source.blank() && translated.blank()) return;
  rows.set_source(source.display());
  rows.set_translated(translated.display());
  if (rows.has_text()) rows.close_row();
  source.clear();
  translated.clear();
}

// Applies the tokens of one response.
template <class Rows>
void apply_tokens(Rows& rows, const providers::soniox::SonioxResponse& response, RowText& source, RowText& translated,
                  std::optional<Instant>& mark, Instant now) {
  source.partial.clear();
  translated.partial.clear();
  bool any_source = false;
  bool any_translation = false;
  for (const auto& token : response.tokens) {
    if (token.is_end_marker()) {
      if (!token.is_translation() && !mark && !source.blank()) mark = now;
      continue;
    }
    RowText* side = &translated;
    if (token.is_translation()) {
      any_translation = true;
    } else {
      // The first spoken word after a marker starts the next row.
      if (mark) close_soniox_row(rows, source, translated, mark);
      side = &source;
      any_source = true;
    }
    (token.is_final ? side->final_text : side->partial) += token.text;
  }
  if (any_source) rows.set_source(source.display());
  if (any_translation) rows.set_translated(translated.display());
}

}  // namespace pipeline::captions
