/*
 * Sends translation and completion prompts to a chat-completion endpoint and returns the cleaned
 * reply text. DoubaoLlm's two methods differ in how they build the messages and in temperature;
 * both end in send_chat, which fills a ChatRequest, adds the client's authorization headers and
 * awaits the answer. The settings come from a DoubaoLlmClient, which validates the key once on
 * construction and is then shared by the calls.
 */
#include "pipeline/providers/doubao_llm.hpp"

#include "text/shortest.hpp"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#ifndef OV_ARK_API_BASE
#define OV_ARK_API_BASE "https://ark.cn-beijing.volces.com/api/v3"
#endif

namespace pipeline::providers::doubao_llm {

namespace {

// The shared pointer is held by value, so the client and its HTTP connections survive until the
// reply has been read.
rt::Task<std::string> send_chat(std::shared_ptr<const DoubaoLlmClient> client, float temperature,
                                std::vector<ChatMessage> messages) {
  ChatRequest request{.model = client->model(),
                      .temperature = temperature,
                      .messages = std::move(messages),
                      .thinking = Thinking{"disabled"},
                      .reasoning_effort = "minimal"};
  auto http_request = net::HttpRequest::json("POST", client->base() + "/chat/completions", request.to_json());
  for (auto& header : client->auth()) http_request.headers.push_back(std::move(header));
  const auto response = co_await client->http().send(std::move(http_request));
  // Checked before read_reply, which expects a 2xx response; a refusal is reported with its status
  // and a shortened body.
  if (!response.success())
    throw OvError::other(fmt::format("ark {}: {}", chat::status_text(response), chat::refusal_preview(response)));
  co_return chat::read_reply(response);
}

}  // namespace

// Optional settings that are absent produce no key at all, rather than a null.
nlohmann::ordered_json ChatRequest::to_json() const {
  nlohmann::ordered_json out;
  out["model"] = model;
  // JSON numbers are stored as double, and 0.2F widened directly would be written as
  // 0.20000000298023224.
  out["temperature"] = text::shortest(temperature);
  out["messages"] = chat::messages_json(messages);
  if (thinking) {
    nlohmann::ordered_json t;
    t["type"] = thinking->type;
    out["thinking"] = std::move(t);
  }
  if (reasoning_effort) out["reasoning_effort"] = *reasoning_effort;
  return out;
}

std::string api_base() {
  const char* env = std::getenv("OV_ARK_API_BASE");
  // An empty variable counts as unset. The base is used as it stands and "/chat/completions" is
  // appended, so it should not end in a slash.
  return env && *env ? env : OV_ARK_API_BASE;
}

DoubaoLlmClient::DoubaoLlmClient(std::string key, std::optional<std::string> model, std::chrono::milliseconds timeout)
    : key_(std::move(key)), base_(api_base()) {
  // Tests the member, because the parameter has already been moved from.
  if (chat::is_blank(key_)) throw OvError::other("Ark API key is empty");
  // A missing or blank model name falls back to the default.
  model_ = model && !chat::is_blank(*model) ? std::move(*model) : std::string(kDefaultModel);
  net::HttpClient::Options options;
  options.timeout = timeout;
  options.max_idle_connections = 8;
  http_ = std::make_unique<net::HttpClient>(options);
}

rt::Task<std::string> DoubaoLlm::translate(std::string text, std::string target_language,
                                           std::optional<std::string> source_hint,
                                           std::optional<std::string> background,
                                           std::vector<provider::HistoryPair> history) {
  // Blank text returns an empty string without a request.
  if (chat::is_blank(text)) co_return std::string();
  auto messages = chat::translation_messages(text, target_language, source_hint, background, history);
  co_return co_await send_chat(client_, 0.2F, std::move(messages));
}

rt::Task<std::string> DoubaoLlm::complete(std::string system, std::string user) {
  // Here the user text alone decides; a blank system prompt is still sent.
  if (chat::is_blank(user)) co_return std::string();
  std::vector<ChatMessage> messages{{"system", std::move(system)}, {"user", std::move(user)}};
  co_return co_await send_chat(client_, 0.3F, std::move(messages));
}

}  // namespace pipeline::providers::doubao_llm
