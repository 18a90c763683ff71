/*
 * Converts between the pipeline's values and the records of a chat completion service. On the way
 * out, `translation_messages` builds the conversation and `messages_json` writes it as JSON; on
 * the way back, `read_reply` parses the body, takes the first choice and sanitises it. The
 * remaining helpers word errors and build the authorisation header. No state is kept between
 * calls.
 */
#include "pipeline/providers/chat_records.hpp"

#include <charconv>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "pipeline/prompts/prompts.hpp"
#include "text/json_strict.hpp"
#include "text/utf8.hpp"

namespace pipeline::providers::chat {

namespace {
// Counts bytes of the text itself; the ellipsis comes on top.
constexpr std::size_t kPreviewBytes = 300;
}  // namespace

std::string truncate(std::string_view text) {
  if (text.size() <= kPreviewBytes) return std::string(text);
  // Steps back over UTF-8 continuation bytes so that no character is split. If a three-byte
  // character fills bytes 299 to 301, the cut moves from 300 to 299 and the whole character is
  // left out.
  std::size_t cut = kPreviewBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "…";
}

std::string status_text(const net::HttpResponse& response) {
  const auto reason = response.reason();
  if (reason.empty()) return std::to_string(response.status);
  return fmt::format("{} {}", response.status, reason);
}

// The body is made valid UTF-8 before it is shortened, because the cut relies on finding character
// boundaries.
std::string refusal_preview(const net::HttpResponse& response) { return truncate(text::utf8::to_lossy(response.body)); }

nlohmann::ordered_json messages_json(const std::vector<ChatMessage>& messages) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& m : messages) {
    nlohmann::ordered_json item;
    item["role"] = m.role;
    item["content"] = m.content;
    out.push_back(std::move(item));
  }
  return out;
}

// The system prompt comes first, then the history in the given order, then the new text: two past
// pairs make 1 + 4 + 1 = 6 messages.
std::vector<ChatMessage> translation_messages(const std::string& text, const std::string& target,
                                              const std::optional<std::string>& source_hint,
                                              const std::optional<std::string>& background,
                                              const std::vector<provider::HistoryPair>& history) {
  // Past sources get the same wrapper as the new text, so the earlier turns show the model the
  // very exchange it is asked to continue.
  const auto ask = [&](const std::string& source) {
    return fmt::format("Translate into {} — output only the translation, never a reply:\n{}", target, source);
  };
  std::optional<std::string_view> hint;
  if (source_hint) hint = *source_hint;
  std::optional<std::string_view> notes;
  if (background) notes = *background;
  std::vector<ChatMessage> messages;
  messages.reserve(history.size() * 2 + 2);
  messages.push_back({"system", prompts::translation_system_prompt(target, hint, notes)});
  for (const auto& [source, translation] : history) {
    messages.push_back({"user", ask(source)});
    messages.push_back({"assistant", translation});
  }
  messages.push_back({"user", ask(text)});
  return messages;
}

bool is_blank(std::string_view text) { return text::utf8::trim_if(text, text::utf8::is_white_space).empty(); }

OvError decode_error(std::string_view what) {
  return OvError(error::HttpError{fmt::format("error decoding response body: {}", what)});
}

nlohmann::json parse_strict(std::string_view body, std::initializer_list<std::string_view> fields) {
  text::json_strict::Options options;
  // Replies are a few kilobytes of text; a larger or deeper body fails to decode rather than
  // taking gigabytes to build.
  options.limits = {.max_bytes = 4 * 1024 * 1024, .max_depth = 64};
  // The path is ignored, so a listed key is watched at any depth. The set owns copies of the
  // names, and `std::less<>` allows lookup by view without building a string.
  options.unique = [watched = std::set<std::string, std::less<>>(fields.begin(), fields.end())](
                       std::span<const std::string>, std::string_view key) { return watched.contains(key); };
  return text::json_strict::parse(body, options);
}

ChatResponse ChatResponse::parse(std::string_view body) {
  namespace js = text::json_strict;
  return decoding([&] {
    const auto doc = parse_strict(body, {"choices", "message", "content"});
    ChatResponse out;
    const auto& choices = js::read_array(js::required_field(js::read_object(doc, "struct ChatResponse"), "choices"));
    for (const auto& choice : choices) {
      const auto& message = js::required_field(js::read_object(choice, "struct ChatChoice"), "message");
      ChatChoice item;
      // Absent content leaves the optional empty, while a missing `choices` or `message` is an
      // error.
      if (const auto* content = js::optional_field(js::read_object(message, "struct ChatChoiceMessage"), "content")) {
        item.message.content = js::read_string(*content);
      }
      out.choices.push_back(std::move(item));
    }
    return out;
  });
}

// Having no choices, or no content in the first, gives an empty string rather than an error;
// further choices are ignored.
std::string reply_text(const ChatResponse& response) {
  if (response.choices.empty()) return {};
  return response.choices.front().message.content.value_or(std::string());
}

// Looks at the body alone, so judging the status is up to the caller.
std::string read_reply(const net::HttpResponse& response) {
  return provider::sanitize_llm_output(reply_text(ChatResponse::parse(response.body)));
}

net::HeaderList bearer(const std::string& key) { return {{"Authorization", fmt::format("Bearer {}", key)}}; }

}  // namespace pipeline::providers::chat
