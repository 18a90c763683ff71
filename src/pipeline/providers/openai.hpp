#pragma once
// The OpenAI providers of the staged engine: chat translation, whole-utterance speech (MP3,
// decoded in memory) and batch transcription of one segment uploaded as a WAV file.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/provider/provider.hpp"
#include "pipeline/providers/openai_client.hpp"

namespace pipeline::providers::openai {

using openai_client::OpenAiClient;

class OpenAiLlm final : public provider::LlmProvider {
 public:
  explicit OpenAiLlm(std::shared_ptr<const OpenAiClient> client) : client_(std::move(client)) {}

  rt::Task<std::string> translate(std::string text, std::string target_language, std::optional<std::string> source_hint,
                                  std::optional<std::string> background,
                                  std::vector<provider::HistoryPair> history) override;
  rt::Task<std::string> complete(std::string system, std::string user) override;

 private:
  std::shared_ptr<const OpenAiClient> client_;
};

class OpenAiTts final : public provider::TtsProvider {
 public:
  explicit OpenAiTts(std::shared_ptr<const OpenAiClient> client) : client_(std::move(client)) {}

  // Every failure fails the task itself; a stream, once returned, holds exactly one chunk.
  rt::Task<provider::TtsStream> synthesize(std::string text, std::string voice, float speed) override;

 private:
  std::shared_ptr<const OpenAiClient> client_;
};

class OpenAiAsr final : public provider::AsrProvider {
 public:
  explicit OpenAiAsr(std::shared_ptr<const OpenAiClient> client) : client_(std::move(client)) {}

  // Uploads once, after the audio has ended; reports at most one definite segment and no partials.
  rt::Task<provider::Transcript> transcribe(provider::AudioStream audio, std::optional<std::string> language,
                                            std::vector<std::string> context,
                                            std::optional<provider::PartialSender> partial,
                                            std::optional<provider::DefiniteSender> definite) override;

 private:
  std::shared_ptr<const OpenAiClient> client_;
};

// MP3 bytes to mono samples at the stream's rate. Throws OvError (decoder kind).
provider::TtsChunk decode_mp3(std::string_view bytes);

// 16 kHz mono 16-bit PCM WAV with a 44-byte header; samples clamped to -1..1.
std::string encode_wav16(const std::vector<float>& samples);

}  // namespace pipeline::providers::openai
