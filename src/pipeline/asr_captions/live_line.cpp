#include "pipeline/asr_captions/live_line.hpp"

#include <exception>
#include <vector>

#include "pipeline/asr_captions/text_rules.hpp"
#include "text/utf8.hpp"

namespace pipeline::asr_captions {

namespace {

std::string_view trim(std::string_view s) { return text::utf8::trim_if(s, text::utf8::is_white_space); }

}  // namespace

std::string rolling(std::string_view committed, std::string_view tail) {
  const auto a = trim(committed);
  const auto b = trim(tail);
  if (a.empty() && b.empty()) return {};
  std::vector<std::string> parts;
  if (!a.empty()) parts.emplace_back(a);
  if (!b.empty()) parts.emplace_back(b);
  std::string joined = join_sentences(parts);

  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < joined.size(); i += text::utf8::decode_at(joined, i).length) starts.push_back(i);
  if (starts.size() <= kLiveLineChars) return joined;

  const std::string_view window = std::string_view(joined).substr(starts[starts.size() - kLiveLineChars]);
  for (std::size_t i = 0; i < window.size();) {
    const auto d = text::utf8::decode_at(window, i);
    if (text::utf8::is_white_space(d.code_point)) {
      // The word cut in half by the window goes, with the space after it.
      std::size_t from = i;
      while (from < window.size()) {
        const auto w = text::utf8::decode_at(window, from);
        if (!text::utf8::is_white_space(w.code_point)) break;
        from += w.length;
      }
      return std::string(window.substr(from));
    }
    if (is_cjk(d.code_point)) break;
    i += d.length;
  }
  return std::string(window);
}

void emit_live(const platform::webview::AppHandle& app, std::uint64_t generation, const std::string& text) {
  try {
    platform::webview::Json payload = platform::webview::Json::object();
    payload["generation"] = generation;
    payload["direction"] = "incoming";
    payload["text"] = text;
    (void)app.emit_json("caption-live", payload);
  } catch (const std::exception&) {
  }
}

}  // namespace pipeline::asr_captions
