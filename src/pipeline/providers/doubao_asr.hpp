#pragma once
// Streaming speech recognition over the Doubao speech service: one WebSocket per transcribe call.
// The client sends a gzip-compressed JSON start request, then the audio as 200 ms frames of 16-bit
// PCM while the service's replies are turned into partial transcripts and finished utterances.
//
// The service is reached directly (app id and access token as X-Api headers) or through the managed
// translation service's "transcribe" route with the service session's credential.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/provider/provider.hpp"
#include "pipeline/ws/connect_ws.hpp"
#include "rt/task.hpp"

namespace pipeline::providers::doubao_asr {

inline constexpr std::string_view kDefaultResourceId = "volc.seedasr.sauc.duration";
inline constexpr std::string_view kRecognitionPath = "/api/v3/sauc/bigmodel_async";
// 200 ms of 16 kHz mono 16-bit PCM: the size of every audio frame but the last.
inline constexpr std::size_t kFrameBytes = 6400;

// The secure WebSocket address of the streaming recognition route: the speech service's origin
// (environment variable OV_DOUBAO_SPEECH_BASE, else the build-time setting of the same name)
// followed by kRecognitionPath.
std::string default_endpoint();

// Immutable once built; shared by the provider and any number of concurrent sessions.
struct DoubaoAsrClient {
  std::string app_id;        // X-Api-App-Key
  std::string access_token;  // X-Api-Access-Key
  std::string resource_id = std::string(kDefaultResourceId);
  std::string endpoint = default_endpoint();
  std::uint32_t end_window_size = 800;  // milliseconds of silence that end an utterance
  // Connect through the managed service (service::managed_websocket_request, whose failures pass
  // through the session unchanged) instead of endpoint.
  bool managed = false;
  bool companion = false;  // managed only: the companion variant of the route

  // A direct client. Throws "openspeech App ID + Access Token required for Doubao ASR" when either
  // credential is blank; a missing or blank resource id becomes the default one.
  static DoubaoAsrClient create(std::string app_id, std::string access_token, std::optional<std::string> resource_id,
                                std::uint32_t end_window_size);
};

// The start request as compact JSON, keys in the service's order. The service is never sent a
// language; earlier sentences go along as dialogue context when there are any.
std::string start_request_json(std::string_view connect_id, std::uint32_t end_window_size,
                               const std::vector<std::string>& context);

// One float sample as 16-bit PCM: clamped to [-1, 1], scaled by 32767, truncated toward zero; NaN
// becomes 0.
std::int16_t to_pcm16(float sample) noexcept;

// The text itself when it has at most max_chars characters, else its first max_chars characters
// and "…(+N more)". For log lines only.
std::string preview(std::string_view text, std::size_t max_chars);

// The receiving half's outcome: the latest transcript and the detected language.
struct Received {
  std::string last_text;
  std::optional<std::string> language;
};

// Reads the service's replies until its last one, forwarding transcript changes to `partial` and
// each utterance once to `definite`. Throws OvError on a receive failure, a malformed frame, a
// server error frame, or a connection that ends before the last reply.
rt::Task<Received> receive_replies(WsConnection& conn, std::string connect_id,
                                   std::optional<provider::PartialSender>& partial,
                                   std::optional<provider::DefiniteSender>& definite);

// One recognition session over its own connection; the senders are released when it returns.
rt::Task<provider::Transcript> run_session(std::shared_ptr<const DoubaoAsrClient> client, provider::AudioStream audio,
                                           std::optional<std::string> language, std::vector<std::string> context,
                                           std::optional<provider::PartialSender> partial,
                                           std::optional<provider::DefiniteSender> definite);

class DoubaoAsr : public provider::AsrProvider {
 public:
  explicit DoubaoAsr(std::shared_ptr<const DoubaoAsrClient> client) : client_(std::move(client)) {}

  rt::Task<provider::Transcript> transcribe(provider::AudioStream audio, std::optional<std::string> language,
                                            std::vector<std::string> context,
                                            std::optional<provider::PartialSender> partial,
                                            std::optional<provider::DefiniteSender> definite) override;

 private:
  std::shared_ptr<const DoubaoAsrClient> client_;
};

}  // namespace pipeline::providers::doubao_asr
