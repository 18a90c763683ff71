#pragma once
// The protocol-buffer messages of the Doubao AST speech translation protocol, with a small codec of
// our own: the session needs decoding failures that name the message and field, and a known field
// that arrives with the wrong wire type must fail rather than be skipped as unknown.
//
// Encoding follows proto3: fields in ascending number, defaults omitted, except the "presence"
// booleans (std::optional<bool>), which are written whenever they are set, false included.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace pipeline::ast_proto {

using Bytes = std::vector<std::uint8_t>;

// A response that does not decode. what() reads
// "failed to decode Protobuf message: TranslateResponse.response_meta: ResponseMeta.message: <why>";
// message_name() and field_name() name the innermost place where decoding failed (the field is
// empty when the failure lies in a key rather than inside a field's value).
class DecodeError : public std::runtime_error {
 public:
  DecodeError(const std::string& text, std::string message, std::string field)
      : std::runtime_error(text), message_(std::move(message)), field_(std::move(field)) {}
  const std::string& message_name() const noexcept { return message_; }
  const std::string& field_name() const noexcept { return field_; }

 private:
  std::string message_;
  std::string field_;
};

namespace common {

struct RequestMeta {
  std::string session_id;  // field 6
  bool operator==(const RequestMeta&) const = default;
};

}  // namespace common

namespace understanding {

struct User {
  std::string uid;       // 1
  std::string did;       // 2
  std::string platform;  // 3
  bool operator==(const User&) const = default;
};

struct Audio {
  std::string format;        // 4
  std::string codec;         // 5
  std::int32_t rate = 0;     // 7
  std::int32_t bits = 0;     // 8
  std::int32_t channel = 0;  // 9
  Bytes binary_data;         // 14
  bool operator==(const Audio&) const = default;
};

struct Corpus {
  std::string boosting_table_id;                // 2
  std::vector<std::string> hot_words;           // 9
  std::map<std::string, std::string> glossary;  // 10
  std::string correct_words;                    // 11
  std::string regex_correct_table_id;           // 12
  std::string glossary_table_id;                // 14
  bool operator==(const Corpus&) const = default;
};

}  // namespace understanding

namespace ast {

struct ReqParams {
  std::string mode;                             // 1
  std::string source_language;                  // 2
  std::string target_language;                  // 3
  std::string speaker;                          // 4
  std::int32_t speech_rate = 0;                 // 5
  std::optional<bool> bilingual;                // 6, presence
  bool cloned_voice = false;                    // 7
  std::string voice_resource;                   // 8
  std::optional<understanding::Corpus> corpus;  // 100
  bool operator==(const ReqParams&) const = default;
};

struct TranslateRequest {
  std::optional<common::RequestMeta> request_meta;   // 1
  std::int32_t event = 0;                            // 2
  std::optional<understanding::User> user;           // 3
  std::optional<understanding::Audio> source_audio;  // 4
  std::optional<understanding::Audio> target_audio;  // 5
  std::optional<ReqParams> request;                  // 6
  std::optional<bool> denoise_flag;                  // 7, presence

  // The exact length is computed first and the bytes written into one buffer of that size.
  Bytes encode_to_vec() const;
  bool operator==(const TranslateRequest&) const = default;
};

struct BillingItem {
  std::string unit;    // 1
  float quantity = 0;  // 2 (fixed32)
  bool operator==(const BillingItem&) const = default;
};

struct Billing {
  std::vector<BillingItem> items;  // 1
  std::int64_t duration_msec = 0;  // 2
  std::int64_t word_count = 0;     // 3
  bool operator==(const Billing&) const = default;
};

struct ResponseMeta {
  std::string session_id;          // 1
  std::int32_t sequence = 0;       // 2
  std::int32_t status_code = 0;    // 3
  std::string message;             // 4
  std::optional<Billing> billing;  // 5
  bool operator==(const ResponseMeta&) const = default;
};

struct TranslateResponse {
  std::optional<ResponseMeta> response_meta;  // 1
  std::int32_t event = 0;                     // 2
  Bytes data;                                 // 3
  std::string text;                           // 4
  std::int32_t start_time = 0;                // 5
  std::int32_t end_time = 0;                  // 6
  bool spk_chg = false;                       // 7
  std::int32_t muted_duration_ms = 0;         // 8
  std::string speaker_id;                     // 9
  std::string detected_language;              // 10
  double language_confidence = 0;             // 11 (fixed64)

  // Throws DecodeError. Unknown fields are skipped by their wire type; a field seen twice keeps its
  // last value, and a nested message seen twice is merged.
  static TranslateResponse decode(std::span<const std::uint8_t> bytes);
  bool operator==(const TranslateResponse&) const = default;
};

}  // namespace ast

}  // namespace pipeline::ast_proto
