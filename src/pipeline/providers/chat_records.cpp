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
constexpr std::size_t kPreviewBytes = 300;

std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case nlohmann::json::value_t::string:
      return fmt::format("string {}", value.dump());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}
}  // namespace

std::string truncate(std::string_view text) {
  if (text.size() <= kPreviewBytes) return std::string(text);
  std::size_t cut = kPreviewBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "…";
}

std::string status_text(const net::HttpResponse& response) {
  const auto reason = response.reason();
  if (reason.empty()) return std::to_string(response.status);
  return fmt::format("{} {}", response.status, reason);
}

std::string refusal_preview(const net::HttpResponse& response) { return truncate(text::utf8::to_lossy(response.body)); }

double shortest(float value) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  *res.ptr = '\0';
  return std::strtod(buf, nullptr);
}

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

std::vector<ChatMessage> translation_messages(const std::string& text, const std::string& target,
                                              const std::optional<std::string>& source_hint,
                                              const std::optional<std::string>& background,
                                              const std::vector<provider::HistoryPair>& history) {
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
  const std::set<std::string_view> watched(fields);
  text::json_strict::Options options;
  // Replies are a few kilobytes of text; a larger or deeper body fails to decode rather than
  // taking gigabytes to build.
  options.limits = {.max_bytes = 4 * 1024 * 1024, .max_depth = 64};
  options.unique = [&](std::span<const std::string>, std::string_view key) { return watched.contains(key); };
  try {
    return text::json_strict::parse(body, options);
  } catch (const text::json_strict::Error& e) {
    throw decode_error(e.what());
  }
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

ChatResponse ChatResponse::parse(std::string_view body) {
  const auto doc = parse_strict(body, {"choices", "message", "content"});
  if (!doc.is_object()) throw decode_error(invalid_type(doc, "struct ChatResponse"));
  const auto choices = doc.find("choices");
  if (choices == doc.end()) throw decode_error("missing field `choices`");
  if (!choices->is_array()) throw decode_error(invalid_type(*choices, "a sequence"));
  ChatResponse out;
  for (const auto& choice : *choices) {
    if (!choice.is_object()) throw decode_error(invalid_type(choice, "struct ChatChoice"));
    const auto message = choice.find("message");
    if (message == choice.end()) throw decode_error("missing field `message`");
    if (!message->is_object()) throw decode_error(invalid_type(*message, "struct ChatChoiceMessage"));
    ChatChoice item;
    const auto content = message->find("content");
    if (content != message->end() && !content->is_null()) {
      if (!content->is_string()) throw decode_error(invalid_type(*content, "a string"));
      item.message.content = content->get<std::string>();
    }
    out.choices.push_back(std::move(item));
  }
  return out;
}

std::string reply_text(const ChatResponse& response) {
  if (response.choices.empty()) return {};
  return response.choices.front().message.content.value_or(std::string());
}

std::string read_reply(const net::HttpResponse& response) {
  return provider::sanitize_llm_output(reply_text(ChatResponse::parse(response.body)));
}

net::HeaderList bearer(const std::string& key) { return {{"Authorization", fmt::format("Bearer {}", key)}}; }

}  // namespace pipeline::providers::chat
