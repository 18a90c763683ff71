#pragma once
// What the two chat-completion clients share: the message list of a translation, the reply
// records with their strict reading, and the short preview of a refusal body for error texts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "text/json_strict.hpp"

#include "net/http_client.hpp"
#include "pipeline/provider/provider.hpp"
#include "rt/task.hpp"

namespace pipeline::providers::chat {

struct ChatMessage {
  std::string role;
  std::string content;
};

struct ChatChoiceMessage {
  std::optional<std::string> content;  // a missing key or null reads as absent
};
struct ChatChoice {
  ChatChoiceMessage message;
};
struct ChatResponse {
  std::vector<ChatChoice> choices;
  // Throws OvError (HTTP kind) with the decoding failure: a missing or repeated field, a wrong type.
  static ChatResponse parse(std::string_view body);
};

// A body of at most 300 bytes whole; a longer one cut at a character boundary at or before byte
// 300, followed by "…".
std::string truncate(std::string_view text);

// "401 Unauthorized": the status with its standard reason phrase.
std::string status_text(const net::HttpResponse& response);
// The body of a refused request as the error texts quote it.
std::string refusal_preview(const net::HttpResponse& response);

nlohmann::ordered_json messages_json(const std::vector<ChatMessage>& messages);

// System prompt, then for each earlier pair its request and translation, then the text itself.
std::vector<ChatMessage> translation_messages(const std::string& text, const std::string& target,
                                              const std::optional<std::string>& source_hint,
                                              const std::optional<std::string>& background,
                                              const std::vector<provider::HistoryPair>& history);

bool is_blank(std::string_view text);

// The body as a decoding failure of the HTTP client reports it.
OvError decode_error(std::string_view what);

// A reply body read strictly, refusing any of `fields` given twice in one object. Throws
// text::json_strict::Error; run the reading inside decoding() to report it as the client does.
nlohmann::json parse_strict(std::string_view body, std::initializer_list<std::string_view> fields);

// Runs `read`, reporting a strict reader's failure as the HTTP client's decoding error.
template <class F>
auto decoding(F&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const text::json_strict::Error& e) {
    throw decode_error(e.what());
  }
}

// The first choice's content, or "" when there is none.
std::string reply_text(const ChatResponse& response);
// The cleaned reply of a 2xx chat response; throws OvError (HTTP kind) when the body is unreadable.
std::string read_reply(const net::HttpResponse& response);

// "Authorization: Bearer {key}". The HTTP client never prints headers, so the key stays out of logs.
net::HeaderList bearer(const std::string& key);

}  // namespace pipeline::providers::chat
