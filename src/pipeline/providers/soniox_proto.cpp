/*
 * Translates between the caption socket's JSON or PCM bytes and plain values, without any I/O or
 * state of its own. The opening message comes from first_message. Audio then goes through
 * append_pcm16 into a buffer owned by the caller, from which take_frame cuts fixed-size pieces,
 * and replies are read by decode_response.
 */
#include "pipeline/providers/soniox_proto.hpp"

#include <nlohmann/json.hpp>

#include "pipeline/orchestrator/audio_cache.hpp"
#include "text/json_strict.hpp"
#include "text/utf8.hpp"

namespace pipeline::providers::soniox {

namespace js = text::json_strict;

namespace {

std::int64_t read_i64(const nlohmann::json& value) {
  if (!value.is_number_integer()) js::invalid_type(value, "i64");
  // nlohmann stores non-negative integers as unsigned, and get would wrap a large one silently:
  // 9223372036854775808 is one past the maximum and must throw.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    throw js::Error("invalid value: integer `" + value.dump() + "`, expected i64");
  return value.get<std::int64_t>();
}

// An absent field keeps its default, so an empty object reads as a non-final token with empty text
// and no status.
SonioxToken read_token(const nlohmann::json& value) {
  const auto& object = js::read_object(value, "struct SonioxToken");
  SonioxToken token;
  if (const auto* v = js::optional_field(object, "text")) token.text = js::read_string(*v);
  if (const auto* v = js::optional_field(object, "is_final")) token.is_final = js::read_bool(*v);
  if (const auto* v = js::optional_field(object, "translation_status")) token.translation_status = js::read_string(*v);
  return token;
}

}  // namespace

SonioxResponse decode_response(std::string_view text) {
  const auto doc = js::parse(text);
  const auto& object = js::read_object(doc, "struct SonioxResponse");
  SonioxResponse response;
  if (const auto* v = js::optional_field(object, "tokens"))
    for (const auto& token : js::read_array(*v)) response.tokens.push_back(read_token(token));
  if (const auto* v = js::optional_field(object, "finished")) response.finished = js::read_bool(*v);
  if (const auto* v = js::optional_field(object, "error_code")) response.error_code = read_i64(*v);
  if (const auto* v = js::optional_field(object, "error_message")) response.error_message = js::read_string(*v);
  return response;
}

std::string first_message(std::string_view api_key, std::string_view source_language,
                          std::string_view target_language) {
  // nlohmann::json keeps object keys sorted, which is the order the service is sent them in.
  nlohmann::json message = nlohmann::json::object();
  message["api_key"] = std::string(api_key);
  message["audio_format"] = "pcm_s16le";
  message["enable_endpoint_detection"] = true;
  // A blank source language leaves the key out altogether instead of sending an empty hint.
  if (!text::utf8::trim_if(source_language, text::utf8::is_white_space).empty())
    message["language_hints"] = nlohmann::json::array({std::string(source_language)});
  message["model"] = "stt-rt-v5";
  message["num_channels"] = 1;
  message["sample_rate"] = 16000;
  message["translation"] = {{"target_language", std::string(target_language)}, {"type", "one_way"}};
  return message.dump();
}

void append_pcm16(std::string& buffer, std::span<const float> samples) {
  buffer.reserve(buffer.size() + samples.size() * 2);
  for (const float x : samples) {
    // The unsigned cast makes the shift below well defined for negative samples. Low byte first:
    // 16383 (0x3FFF) becomes FF 3F.
    const auto v = static_cast<std::uint16_t>(orchestrator::pcm16_sample(x));
    buffer.push_back(static_cast<char>(v & 0xff));
    buffer.push_back(static_cast<char>(v >> 8));
  }
}

std::optional<std::string> take_frame(std::string& buffer) {
  // A shorter remainder stays for later samples, so callers repeat until nothing is returned: 7000
  // bytes give two frames and leave 600. The even frame size never splits a sample.
  if (buffer.size() < kFrameBytes) return std::nullopt;
  std::string frame = buffer.substr(0, kFrameBytes);
  buffer.erase(0, kFrameBytes);
  return frame;
}

}  // namespace pipeline::providers::soniox
