/*
 * Splits, counts and joins transcript text by decoding it one character at a time, and tracks how
 * much of a changing partial is already settled. The free functions keep no state and return byte
 * offsets or views into their argument, so the argument must outlive a returned view. TailTracker
 * holds the latest partial, the prefix of it that is settled and a queue of final texts not yet
 * found in it; update and settle both go through locate, which moves the prefix forward, and tail
 * returns the rest.
 */
#include "pipeline/asr_captions/text_rules.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include "text/utf8.hpp"

namespace pipeline::asr_captions {

namespace {

using text::utf8::decode_at;
using text::utf8::is_white_space;

// The C library's Unicode tables; the process locale may be plain "C", so a UTF-8 locale is
// opened once for classification only.
locale_t unicode_locale() {
  // Opened on first use and kept for the life of the process. The result is null if the locale
  // cannot be opened, which callers must check.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

// General category No, which the C library's alpha class leaves out.
bool is_other_number(char32_t c) noexcept {
  return c == 0xB2 || c == 0xB3 || c == 0xB9 || (c >= 0xBC && c <= 0xBE) || (c >= 0x09F4 && c <= 0x09F9) ||
         c == 0x2070 || (c >= 0x2074 && c <= 0x2079) || (c >= 0x2080 && c <= 0x2089) || c == 0x2150 ||
         (c >= 0x2151 && c <= 0x215F) || c == 0x2189 || (c >= 0x2460 && c <= 0x249B) || (c >= 0x24EA && c <= 0x24FF) ||
         (c >= 0x2776 && c <= 0x2793) || c == 0x2CFD || (c >= 0x3192 && c <= 0x3195) || (c >= 0x3220 && c <= 0x3229) ||
         (c >= 0x3248 && c <= 0x324F) || (c >= 0x3251 && c <= 0x325F) || (c >= 0x3280 && c <= 0x3289) ||
         (c >= 0x32B1 && c <= 0x32BF);
}

struct Char {
  char32_t cp;
  std::size_t at;
  std::size_t end;
};

// Characters with their offsets; an invalid byte reads as U+FFFD of its own length.
template <class F>
void each_char(std::string_view s, F&& f) {
  // The callback returns false to stop early. Stepping by the decoded length keeps every reported
  // offset on a character boundary.
  for (std::size_t i = 0; i < s.size();) {
    const auto d = decode_at(s, i);
    if (!f(Char{d.code_point, i, i + d.length})) return;
    i += d.length;
  }
}

std::vector<Char> chars_of(std::string_view s) {
  std::vector<Char> out;
  each_char(s, [&](Char c) {
    out.push_back(c);
    return true;
  });
  return out;
}

std::string_view trim(std::string_view s) { return text::utf8::trim_if(s, is_white_space); }

std::string_view trim_end(std::string_view s) {
  const auto t = trim(s);
  // Finds where the trimmed view ends inside s and keeps everything before it: "  ab " trims to
  // two bytes at offset 2, so the first four bytes stay.
  return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

// Whether, after `at`, there is a run of at least one white-space character followed by a
// non-white-space character.
bool space_then_text(std::string_view s, std::size_t at) {
  // For "a. b" from offset 2 a space precedes the "b", so the answer is true; for "3.14" from
  // offset 2 the digit comes first, so it is false. Trailing space alone also gives false.
  bool saw_space = false;
  bool result = false;
  each_char(s.substr(at), [&](Char c) {
    if (is_white_space(c.cp)) {
      saw_space = true;
      return true;
    }
    result = saw_space;
    return false;
  });
  return result;
}

// Byte offset after the first n characters of s (s.size() when it has fewer).
std::size_t offset_after_chars(std::string_view s, std::size_t n) {
  std::size_t at = 0;
  std::size_t taken = 0;
  each_char(s, [&](Char c) {
    if (taken == n) return false;
    ++taken;
    at = c.end;
    return true;
  });
  return at;
}

}  // namespace

bool is_cjk(char32_t c) noexcept {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
         (c >= 0xF900 && c <= 0xFAFF);
}

bool is_word_char(char32_t c) noexcept {
  // CJK is ruled out first because the alphabetic class below would accept it, and word_count
  // would then take a whole run for one word.
  if (is_cjk(c)) return false;
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c > 0x10FFFF || c == 0xFFFD) return false;
  const auto wc = static_cast<wint_t>(c);
  const locale_t loc = unicode_locale();
  // Without a locale, characters beyond ASCII count as word characters just when they are in the
  // number table.
  if (loc != static_cast<locale_t>(nullptr) && (iswalpha_l(wc, loc) || iswdigit_l(wc, loc))) return true;
  return is_other_number(c);
}

std::size_t word_count(std::string_view text) {
  std::size_t words = 0;
  std::size_t cjk = 0;
  bool in_word = false;
  each_char(text, [&](Char c) {
    if (is_cjk(c.cp)) {
      // A CJK character also ends the current word, so "ab世cd" has two words plus one half rounded
      // up, which makes 3.
      ++cjk;
      in_word = false;
    } else if (is_word_char(c.cp)) {
      if (!in_word) ++words;
      in_word = true;
    } else {
      in_word = false;
    }
    return true;
  });
  return words + (cjk + 1) / 2;
}

std::vector<std::size_t> sentence_ends(std::string_view text) {
  std::vector<std::size_t> ends;
  each_char(text, [&](Char c) {
    if (c.cp == U'.' || c.cp == U'!' || c.cp == U'?') {
      // A mark at the very end is not reported, since more text may still follow it: "Hi. Ok."
      // yields just offset 3. The full-width marks below need no space, merely further bytes.
      if (space_then_text(text, c.end)) ends.push_back(c.end);
    } else if (c.cp == 0x3002 || c.cp == 0xFF01 || c.cp == 0xFF1F) {
      if (c.end < text.size()) ends.push_back(c.end);
    }
    return true;
  });
  return ends;
}

std::optional<std::size_t> clause_end(std::string_view text) {
  // Both limits use word_count, so CJK text counts at half weight. In a text of 14 words or more
  // that starts "Well, ", the first comma has one word before it and is passed over; the search
  // goes on to a later mark.
  if (text.empty() || word_count(text) < 14) return std::nullopt;
  std::optional<std::size_t> found;
  each_char(text, [&](Char c) {
    bool candidate = false;
    if (c.cp == U',' || c.cp == U';') {
      candidate = space_then_text(text, c.end);
    } else if (c.cp == 0x3001 || c.cp == 0xFF0C || c.cp == 0xFF1B) {
      candidate = c.end < text.size();
    }
    if (candidate && word_count(text.substr(0, c.end)) > 4) {
      found = c.end;
      return false;
    }
    return true;
  });
  return found;
}

std::string join_sentences(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& piece : pieces) {
    if (!out.empty()) {
      const auto chars = chars_of(out);
      // A space is added when neither side of the seam is CJK: "Hello" and "there" become "Hello
      // there", while "你好" and "there" become "你好there".
      const bool last_cjk = !chars.empty() && is_cjk(chars.back().cp);
      const bool first_cjk = !piece.empty() && is_cjk(decode_at(piece, 0).code_point);
      if (!last_cjk && !first_cjk) out.push_back(' ');
    }
    out += piece;
  }
  return out;
}

std::string_view strip_lead(std::string_view text) {
  static constexpr std::u32string_view marks = U",.;:，。；：、";
  // Starting at the end makes a text of nothing but marks and spaces come out empty.
  std::size_t at = text.size();
  each_char(text, [&](Char c) {
    if (is_white_space(c.cp) || marks.find(c.cp) != std::u32string_view::npos) return true;
    at = c.at;
    return false;
  });
  return text.substr(at);
}

std::string stream_ms(std::optional<Instant> start, Instant now) {
  if (!start) return "none";
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  // The subtraction is turned round so that the sign is written by hand: a start 250 ms after now
  // gives "-250".
  if (*start > now) return "-" + std::to_string(duration_cast<milliseconds>(*start - now).count());
  return std::to_string(duration_cast<milliseconds>(now - *start).count());
}

std::string TailTracker::update(std::string partial) {
  partial_ = std::move(partial);
  // A new partial is fresh, so each waiting text gets settled now, by position if it cannot be
  // found.
  locate(true);
  return tail();
}

void TailTracker::settle(std::string_view text) {
  pending_settled_.emplace_back(trim(text));
  // Not fresh: the stored partial may predate this text, so a text that is not found stays queued
  // for the next update.
  locate(false);
}

std::string TailTracker::tail() const {
  if (!pending_settled_.empty()) return {};
  // Relies on the prefix being no longer than the partial, which locate ensures by cutting the
  // prefix out of the partial itself.
  return std::string(trim(std::string_view(partial_).substr(settled_prefix_.size())));
}

void TailTracker::reset() {
  settled_prefix_.clear();
  pending_settled_.clear();
  partial_.clear();
}

void TailTracker::locate(bool fresh) {
  const std::string_view partial = partial_;
  // The recogniser has rewritten text that was already settled, so the boundary must be found
  // again. The end of the old prefix serves as an anchor: its last three words, or its last eight
  // characters if it has fewer words.
  if (!partial.starts_with(settled_prefix_)) {
    const std::string_view old = settled_prefix_;
    std::vector<std::string_view> words;
    {
      std::size_t word_start = std::string_view::npos;
      each_char(old, [&](Char c) {
        if (is_white_space(c.cp)) {
          if (word_start != std::string_view::npos) words.push_back(old.substr(word_start, c.at - word_start));
          word_start = std::string_view::npos;
        } else if (word_start == std::string_view::npos) {
          word_start = c.at;
        }
        return true;
      });
      if (word_start != std::string_view::npos) words.push_back(old.substr(word_start));
    }
    std::string anchor;
    if (words.size() >= 3) {
      for (std::size_t i = words.size() - 3; i < words.size(); ++i) {
        if (!anchor.empty()) anchor.push_back(' ');
        anchor += words[i];
      }
    } else {
      const std::size_t n = text::utf8::char_count(old);
      const std::size_t from = n > 8 ? offset_after_chars(old, n - 8) : 0;
      anchor = std::string(trim_end(old.substr(from)));
    }
    std::optional<std::size_t> best_end;
    if (!trim(anchor).empty()) {
      const std::size_t target = old.size();
      auto distance = [&](std::size_t end) { return end > target ? end - target : target - end; };
      // Repeated phrases can match several times; the match ending nearest the old prefix length
      // wins, and the earlier one on a tie. If "we met in June today" becomes "We met in June
      // today and", the anchor "in June today" ends at byte 20, as before, and the tail is "and".
      for (std::size_t pos = partial.find(anchor); pos != std::string_view::npos;
           pos = partial.find(anchor, pos + anchor.size())) {
        const std::size_t end = pos + anchor.size();
        if (!best_end || distance(end) < distance(*best_end)) best_end = end;
      }
    }
    // With no anchor match, the cut keeps the old length in characters, or takes the whole partial
    // if that is shorter.
    const std::size_t cut = best_end ? *best_end : offset_after_chars(partial, text::utf8::char_count(old));
    settled_prefix_ = std::string(partial.substr(0, cut));
  }

  // Texts settle in arrival order, each searched for behind the previous one. An unfound text
  // holds back those after it, and an empty one matches at once without moving the prefix.
  while (!pending_settled_.empty()) {
    const std::string_view rest = partial.substr(settled_prefix_.size());
    const std::string& front = pending_settled_.front();
    std::size_t cut;
    if (const auto pos = rest.find(front); pos != std::string_view::npos) {
      cut = settled_prefix_.size() + pos + front.size();
    } else if (!fresh) {
      break;
    } else {
      // The final wording differs from the partial's, so the cut goes by length: leading space is
      // skipped, then as many characters as the final text has. For "hello" against " Hello you"
      // that is six bytes, leaving "you".
      std::size_t skip = rest.size();
      each_char(rest, [&](Char c) {
        if (is_white_space(c.cp)) return true;
        skip = c.at;
        return false;
      });
      cut = settled_prefix_.size() + skip + offset_after_chars(rest.substr(skip), text::utf8::char_count(front));
    }
    settled_prefix_ = std::string(partial.substr(0, cut));
    pending_settled_.pop_front();
  }
}

}  // namespace pipeline::asr_captions
