#pragma once
// Translation and one-shot completion over the Doubao Ark chat-completions API.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "pipeline/provider/provider.hpp"
#include "pipeline/providers/chat_records.hpp"

namespace pipeline::providers::doubao_llm {

using chat::ChatChoice;
using chat::ChatChoiceMessage;
using chat::ChatMessage;
using chat::ChatResponse;
using chat::truncate;

inline constexpr const char* kDefaultModel = "doubao-seed-2-0-mini-260428";

struct Thinking {
  std::string type;
};

struct ChatRequest {
  std::string model;
  float temperature = 0;
  std::vector<ChatMessage> messages;
  std::optional<Thinking> thinking;             // left out when absent
  std::optional<std::string> reasoning_effort;  // left out when absent
  nlohmann::ordered_json to_json() const;
};

// The API base ("…/api/v3"): the environment's OV_ARK_API_BASE when set, else the built-in one.
std::string api_base();

class DoubaoLlmClient {
 public:
  // Throws "Ark API key is empty" for a blank key; a blank or absent model takes the default.
  DoubaoLlmClient(std::string key, std::optional<std::string> model,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60));

  const std::string& model() const { return model_; }
  const std::string& base() const { return base_; }
  net::HttpClient& http() const { return *http_; }
  net::HeaderList auth() const { return chat::bearer(key_); }

 private:
  std::string key_;
  std::string model_;
  std::string base_;
  std::unique_ptr<net::HttpClient> http_;
};

class DoubaoLlm final : public provider::LlmProvider {
 public:
  explicit DoubaoLlm(std::shared_ptr<const DoubaoLlmClient> client) : client_(std::move(client)) {}

  rt::Task<std::string> translate(std::string text, std::string target_language, std::optional<std::string> source_hint,
                                  std::optional<std::string> background,
                                  std::vector<provider::HistoryPair> history) override;
  rt::Task<std::string> complete(std::string system, std::string user) override;

 private:
  std::shared_ptr<const DoubaoLlmClient> client_;
};

}  // namespace pipeline::providers::doubao_llm
