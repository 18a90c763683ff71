#include <cstdint>
#include <string_view>

#include "audio/native/native.hpp"
#include "platform/language/language.hpp"

extern "C" int32_t ov_caption_language(const char* bytes, size_t length) {
  // A null pointer is an empty text, whatever length comes with it.
  if (bytes == nullptr || length == 0) return 0;
  auto text = platform::language::decode_utf8(std::string_view(bytes, length));
  if (!text || text->empty()) return 0;
  auto lang = platform::language::dominant_language(*text);
  if (!lang) return 0;
  if (*lang == "en") return 1;
  if (*lang == "zh-Hans" || *lang == "zh-Hant") return 2;
  return 0;
}
