/*
 * Decides whether a piece of recognised text is only a cough or a sigh. Outer white space and
 * punctuation are stripped first, and what remains must equal one entry of a short list. Both
 * functions work on views, so nothing is allocated and the trimmed result lives only as long as
 * the caller's text.
 */
#include "pipeline/noise/noise.hpp"

#include "text/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace pipeline::noise {

namespace {

// The size is written out: one entry too many fails to compile, while a size set too large pads
// with U+0000, which would then be trimmed as well.
constexpr std::array<char32_t, 35> kTrimSet = {
    U' ',      U'\t',     U'\n',     U'\r',                  // white space
    U'.',      U',',      U'!',      U'?',      U';', U':',  // ASCII punctuation
    U'\u3002', U'\uFF0C', U'\u3001',                         // 。，、
    U'\uFF01', U'\uFF1F', U'\uFF1B', U'\uFF1A',              // ！？；：
    U'\u2014', U'\u2026',                                    // — …
    U'"',      U'\'',                                        // ASCII quotes
    U'\u201C', U'\u201D', U'\u2018', U'\u2019',              // curly quotes
    U'(',      U')',      U'[',      U']',      U'{', U'}',  // ASCII brackets
    U'\uFF08', U'\uFF09',                                    // （）
    U'\u3010', U'\u3011',                                    // 【】
};

bool in_trim_set(char32_t c) { return std::find(kTrimSet.begin(), kTrimSet.end(), c) != kTrimSet.end(); }

}  // namespace

std::string_view trim_outer_punct(std::string_view text) { return text::utf8::trim_if(text, in_trim_set); }

bool is_noise(std::string_view text) {
  static constexpr std::string_view kNoise[] = {
      "\u54B3\u54B3\u54B3", "\u54B3\u54B3", "\u54B3", "\u5443", "\u54CE", "\u5509", "\u54FC",
  };
  // "（咳咳）。" trims to "咳咳" and matches. Text of punctuation alone trims to nothing and is not
  // noise.
  const std::string_view trimmed = trim_outer_punct(text);
  return std::find(std::begin(kNoise), std::end(kNoise), trimmed) != std::end(kNoise);
}

}  // namespace pipeline::noise
