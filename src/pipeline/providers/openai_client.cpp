#include "pipeline/providers/openai_client.hpp"

#include <chrono>
#include <cstdlib>

#ifndef OV_OPENAI_API_BASE
#define OV_OPENAI_API_BASE "https://api.openai.com/v1"
#endif

namespace pipeline::providers::openai_client {

nlohmann::ordered_json ChatRequest::to_json() const {
  nlohmann::ordered_json out;
  out["model"] = model;
  out["temperature"] = chat::shortest(temperature);
  out["messages"] = chat::messages_json(messages);
  return out;
}

TranscribeBody TranscribeBody::parse(std::string_view body) {
  const auto doc = chat::parse_strict(body, {"text", "language"});
  if (!doc.is_object()) throw chat::decode_error(chat::invalid_type(doc, "struct TranscribeBody"));
  TranscribeBody out;
  const auto text = doc.find("text");
  if (text == doc.end()) throw chat::decode_error("missing field `text`");
  if (!text->is_string()) throw chat::decode_error(chat::invalid_type(*text, "a string"));
  out.text = text->get<std::string>();
  const auto language = doc.find("language");
  if (language != doc.end() && !language->is_null()) {
    if (!language->is_string()) throw chat::decode_error(chat::invalid_type(*language, "a string"));
    out.language = language->get<std::string>();
  }
  return out;
}

std::string api_base() {
  const char* env = std::getenv("OV_OPENAI_API_BASE");
  return env && *env ? env : OV_OPENAI_API_BASE;
}

OpenAiClient::OpenAiClient(std::string key, std::chrono::milliseconds timeout)
    : key_(std::move(key)), base_(api_base()) {
  net::HttpClient::Options options;
  options.timeout = timeout;
  options.max_idle_connections = 8;
  http_ = std::make_unique<net::HttpClient>(options);
}

}  // namespace pipeline::providers::openai_client
