/*
 * Decodes UTF-8 into code points and guesses the main language of such a text. The guess makes one
 * pass: a run of Latin letters is taken as one word and looked up in the function word lists,
 * while letters of other scripts are weighed one by one. The heaviest script then decides, helped
 * by the counts of simplified and traditional forms for Han and by the word hits for Latin. The
 * only shared state is the lookup tables, which are built on first use and not changed afterwards.
 */
#include "platform/language/language.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <utility>

namespace platform::language {

// The lead byte gives the length and the top bits, and each following byte adds six more. For C3
// A9, 0xC3 leaves 0x03 and 0xA9 leaves 0x29, so cp becomes 0x03 * 64 + 0x29 = 0xE9.
std::optional<std::u32string> decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    std::size_t len;
    char32_t cp;
    if (b < 0x80) {
      len = 1, cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07;
    } else {
      // Reached by a continuation byte in lead position (0x80 to 0xBF) and by 0xF8 and above.
      return std::nullopt;
    }
    // A sequence cut off at the end must be refused here, before the loop below reads its missing
    // bytes.
    if (i + len > bytes.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(bytes[i + k]);
      if ((c & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Indexed by len, the smallest code point that needs that many bytes. C0 80 decodes to 0,
    // which is below kMin[2] = 0x80, and is refused as overlong.
    static constexpr std::array<char32_t, 5> kMin = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += len;
  }
  return out;
}

namespace {

// The order settles ties: the weights sit in a map sorted by this enum and the first maximum wins,
// so Latin beats Han at equal weight.
enum class Script { None, Latin, Han, Kana, Hangul, Cyrillic, Greek, Arabic, Hebrew, Thai, Devanagari };

Script script_of(char32_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return Script::Latin;
  // 0xD7 and 0xF7 are the multiplication and division signs, which sit among the accented letters.
  if (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7) return Script::Latin;
  if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF) ||
      (c >= 0x20000 && c <= 0x2FA1F))
    return Script::Han;
  if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) || (c >= 0xFF66 && c <= 0xFF9D)) return Script::Kana;
  if ((c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F))
    return Script::Hangul;
  if (c >= 0x400 && c <= 0x4FF) return Script::Cyrillic;
  if (c >= 0x370 && c <= 0x3FF) return Script::Greek;
  if (c >= 0x600 && c <= 0x6FF) return Script::Arabic;
  if (c >= 0x590 && c <= 0x5FF) return Script::Hebrew;
  if (c >= 0xE00 && c <= 0xE7F) return Script::Thai;
  if (c >= 0x900 && c <= 0x97F) return Script::Devanagari;
  return Script::None;
}

// The apostrophe lets "let's" match as one word. It has no script of its own, so it can continue a
// word but not start one.
bool is_letter_of_word(char32_t c) { return script_of(c) == Script::Latin || c == '\''; }

char32_t lower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  // Latin-1 capitals lie 32 below their small forms, as 0xC9 does to 0xE9. Letters from 0x100 up
  // come back unchanged.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  return c;
}

// Forms that exist only in one of the two Chinese writings (common ones, enough to tell them apart).
const std::set<char32_t>& simplified_only() {
  static const std::set<char32_t> s = [] {
    std::set<char32_t> r;
    for (char32_t c : std::u32string_view(U"们这个说会时来对发过还进现经样动头问间实题学国体长关"
                                          U"话认让应该点开门见车东听觉书么里边吗贵钱请谢语译译议论"
                                          U"网电脑图总结报员处买卖无义务热爱"))
      r.insert(c);
    return r;
  }();
  return s;
}

const std::set<char32_t>& traditional_only() {
  static const std::set<char32_t> s = [] {
    std::set<char32_t> r;
    for (char32_t c : std::u32string_view(U"們這個說會時來對發過還進現經樣動頭問間實題學國體長關"
                                          U"話認讓應該點開門見車東聽覺書麼裡邊嗎貴錢請謝語譯議論"
                                          U"網電腦圖總結報員處買賣無義務熱愛"))
      r.insert(c);
    return r;
  }();
  return s;
}

// Common function words of the Latin-script languages the guesser knows.
const std::map<std::string, std::set<std::u32string>>& function_words() {
  // Entries must be in lower case, because words are passed through lower before the lookup. A
  // word may stand in several lists and then counts for each: "que" scores for es, fr and pt.
  static const std::map<std::string, std::set<std::u32string>> m = {
      {"en",
       {U"the", U"and",  U"is",    U"are",   U"of",     U"to",     U"in",  U"it",   U"you", U"that", U"this", U"we",
        U"i",   U"for",  U"with",  U"on",    U"have",   U"be",     U"not", U"what", U"was", U"will", U"can",  U"do",
        U"my",  U"your", U"let's", U"hello", U"thanks", U"please", U"yes", U"good", U"at",  U"our",  U"they"}},
      {"fr", {U"le",  U"la",  U"les",  U"et",   U"est",  U"un",  U"une", U"des",     U"je",    U"vous", U"nous", U"pas",
              U"que", U"qui", U"dans", U"pour", U"avec", U"sur", U"ce",  U"bonjour", U"merci", U"oui",  U"du"}},
      {"de", {U"der",  U"die", U"das", U"und", U"ist", U"nicht", U"ich", U"sie",   U"wir",   U"mit", U"ein",
              U"eine", U"zu",  U"auf", U"für", U"den", U"dem",   U"es",  U"guten", U"danke", U"ja",  U"auch"}},
      {"es", {U"el",  U"los", U"las",   U"y",    U"es",      U"una", U"que", U"de",   U"en",   U"por", U"para",
              U"con", U"yo",  U"usted", U"hola", U"gracias", U"sí",  U"muy", U"pero", U"está", U"del"}},
      {"it",
       {U"il", U"gli", U"è", U"che", U"di", U"non", U"sono", U"per", U"una", U"ciao", U"grazie", U"della", U"questo",
        U"io", U"anche", U"come"}},
      {"pt",
       {U"o", U"os", U"as", U"não", U"é", U"um", U"uma", U"que", U"com", U"obrigado", U"olá", U"você", U"muito",
        U"também", U"isso", U"do", U"da"}},
      {"nl",
       {U"de", U"het", U"een", U"en", U"is", U"niet", U"ik", U"wij", U"jij", U"van", U"dat", U"met", U"voor", U"dank",
        U"hallo", U"ook"}},
  };
  return m;
}

}  // namespace

// Latin adds one per word but the other scripts add one per character, so a five-letter Russian
// word outweighs four English ones.
std::optional<std::string> dominant_language(std::u32string_view text) {
  std::map<Script, std::size_t> weight;
  std::size_t simplified = 0, traditional = 0;
  std::map<std::string, std::size_t> word_hits;
  std::size_t words = 0, plain_ascii_words = 0;

  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = text[i];
    auto s = script_of(c);
    if (s == Script::Latin) {
      std::u32string word;
      bool ascii = true;
      while (i < text.size() && is_letter_of_word(text[i])) {
        if (text[i] > 0x7F) ascii = false;
        word.push_back(lower(text[i]));
        ++i;
      }
      ++words;
      if (ascii) ++plain_ascii_words;
      ++weight[Script::Latin];
      for (auto& [lang, list] : function_words())
        if (list.count(word)) ++word_hits[lang];
      // The inner loop has already moved i past the word, so the increment at the end must be
      // skipped.
      continue;
    }
    if (s == Script::Han) {
      if (simplified_only().count(c)) ++simplified;
      if (traditional_only().count(c)) ++traditional;
    }
    if (s != Script::None) ++weight[s];
    ++i;
  }
  // This test has to come before the weight[] lookups below, which insert zero entries and would
  // make the map non-empty.
  if (weight.empty()) return std::nullopt;

  // Japanese writes Han between its kana, so any real share of kana makes the Han part Japanese too.
  if (weight[Script::Kana] > 0 && weight[Script::Kana] * 5 >= weight[Script::Han]) {
    // With 10 Han characters, 2 kana are enough (2 * 5 >= 10) and the kana weight becomes 12; with
    // 1 kana the text stays Han.
    weight[Script::Kana] += weight[Script::Han];
    weight[Script::Han] = 0;
  }
  auto top =
      std::max_element(weight.begin(), weight.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  switch (top->first) {
    case Script::Han:
      // A tie, including a text with no telling form at all, goes to zh-Hans.
      return std::string(traditional > simplified ? "zh-Hant" : "zh-Hans");
    case Script::Kana:
      return std::string("ja");
    case Script::Hangul:
      return std::string("ko");
    case Script::Cyrillic:
      return std::string("ru");
    case Script::Greek:
      return std::string("el");
    case Script::Arabic:
      return std::string("ar");
    case Script::Hebrew:
      return std::string("he");
    case Script::Thai:
      return std::string("th");
    case Script::Devanagari:
      return std::string("hi");
    case Script::Latin:
      break;
    case Script::None:
      return std::nullopt;
  }
  // Latin: the language with the most function words; English wins ties, as the likeliest language
  // of a meeting caption. Without any known word, plain ASCII reads as English and accented text as
  // no language the guesser can name.
  std::string best;
  std::size_t best_hits = 0;
  // The map runs in tag order and only a higher count replaces the best, so apart from English the
  // first tag wins a tie: "que" alone gives es, before fr and pt.
  for (auto& [lang, hits] : word_hits)
    if (hits > best_hits || (hits == best_hits && lang == "en")) best = lang, best_hits = hits;
  if (best_hits > 0) return best;
  // "Zoom" alone gives en, while "café" alone gives nothing.
  if (plain_ascii_words == words) return std::string("en");
  return std::nullopt;
}

}  // namespace platform::language
