#pragma once
// Text rules shared by the caption sessions that work on streaming transcripts: counting words,
// finding sentence and clause ends, joining pieces, stripping leading marks, and keeping apart
// the part of a growing partial transcript already turned into rows from its unsettled tail.
//
// Every offset is a byte offset on a character boundary of UTF-8 text.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pipeline::asr_captions {

using Instant = std::chrono::steady_clock::time_point;

// Hiragana/Katakana, CJK ideographs (with Extension A), Hangul syllables, compatibility ideographs.
// Full-width punctuation is deliberately not included.
bool is_cjk(char32_t c) noexcept;
// Alphabetic or numeric (Nd, Nl, No), never CJK.
bool is_word_char(char32_t c) noexcept;

// Words of spaced scripts plus half the CJK characters (rounded up).
std::size_t word_count(std::string_view text);
std::vector<std::size_t> sentence_ends(std::string_view text);
// The first clause break of a long text that has more than four words before it.
std::optional<std::size_t> clause_end(std::string_view text);
std::string join_sentences(const std::vector<std::string>& pieces);
// Without leading white space and the marks ",.;:，。；：、".
std::string_view strip_lead(std::string_view text);
// Milliseconds from `start` to `now` for the timing logs; "none" without a start.
std::string stream_ms(std::optional<Instant> start, Instant now);

// Which part of the latest partial transcript has already been cut into rows. One owner.
class TailTracker {
 public:
  // Takes the latest partial; returns its unsettled tail.
  std::string update(std::string partial);
  // Marks a text as final; the tail stays empty until a partial shows it.
  void settle(std::string_view text);
  std::string tail() const;
  void reset();

  const std::string& settled_prefix() const { return settled_prefix_; }
  const std::string& partial() const { return partial_; }

 private:
  void locate(bool fresh);

  std::string settled_prefix_;
  std::deque<std::string> pending_settled_;
  std::string partial_;
};

}  // namespace pipeline::asr_captions
