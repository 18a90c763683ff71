#pragma once
// The OpenAI key with its HTTP client, shared by the chat, speech and transcription providers,
// and the request and reply records of those endpoints.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "pipeline/providers/chat_records.hpp"

namespace pipeline::providers::openai_client {

using chat::ChatChoice;
using chat::ChatChoiceMessage;
using chat::ChatMessage;
using chat::ChatResponse;
using chat::truncate;

struct ChatRequest {
  std::string model;
  float temperature = 0;
  std::vector<ChatMessage> messages;
  nlohmann::ordered_json to_json() const;  // model, temperature, messages
};

struct TranscribeBody {
  std::string text;
  std::optional<std::string> language;  // missing or null reads as absent
  // Throws OvError (HTTP kind) with the decoding failure.
  static TranscribeBody parse(std::string_view body);
};

// The API base ("…/v1"): the environment's OV_OPENAI_API_BASE when set, else the built-in one.
std::string api_base();

class OpenAiClient {
 public:
  // The key as supplied; whether an empty key is acceptable is the builder's decision.
  explicit OpenAiClient(std::string key, std::chrono::milliseconds timeout = std::chrono::seconds(60));

  const std::string& base() const { return base_; }
  net::HttpClient& http() const { return *http_; }
  net::HeaderList auth() const { return chat::bearer(key_); }

 private:
  std::string key_;
  std::string base_;
  std::unique_ptr<net::HttpClient> http_;
};

}  // namespace pipeline::providers::openai_client
