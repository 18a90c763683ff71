/*
 * Builds chat request bodies, reads transcription replies strictly, and sets up the client that
 * pairs a key with a base address and a connection pool.
 */
#include "pipeline/providers/openai_client.hpp"

#include "text/shortest.hpp"

#include <chrono>
#include <cstdlib>

#ifndef OV_OPENAI_API_BASE
// Applies only if the build has not defined the macro already.
#define OV_OPENAI_API_BASE "https://api.openai.com/v1"
#endif

namespace pipeline::providers::openai_client {

nlohmann::ordered_json ChatRequest::to_json() const {
  nlohmann::ordered_json out;
  out["model"] = model;
  out["temperature"] = text::shortest(temperature);
  out["messages"] = chat::messages_json(messages);
  return out;
}

TranscribeBody TranscribeBody::parse(std::string_view body) {
  namespace js = text::json_strict;
  return chat::decoding([&] {
    const auto doc = chat::parse_strict(body, {"text", "language"});
    const auto& root = js::read_object(doc, "struct TranscribeBody");
    TranscribeBody out;
    out.text = js::read_string(js::required_field(root, "text"));
    if (const auto* language = js::optional_field(root, "language")) out.language = js::read_string(*language);
    return out;
  });
}

std::string api_base() {
  const char* env = std::getenv("OV_OPENAI_API_BASE");
  // A variable that is set but empty counts as unset.
  return env && *env ? env : OV_OPENAI_API_BASE;
}

// The base is read from the environment once, here; changing the variable later does not affect an
// existing client.
OpenAiClient::OpenAiClient(std::string key, std::chrono::milliseconds timeout)
    : key_(std::move(key)), base_(api_base()) {
  net::HttpClient::Options options;
  options.timeout = timeout;
  options.max_idle_connections = 8;
  http_ = std::make_unique<net::HttpClient>(options);
}

}  // namespace pipeline::providers::openai_client
