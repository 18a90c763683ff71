/*
 * Talks to the chat, speech and transcription endpoints over HTTP and converts the audio on either
 * side. A call builds its request, adds the client's auth headers, awaits the reply and throws on
 * a non-success status before reading the body. Speech replies run through decode_mp3 into a
 * one-item stream, while recorded samples run through encode_wav16 into a multipart upload. The
 * providers keep no state of their own beyond a shared const client, and each request holds a copy
 * of that pointer while it is suspended.
 */
#include "pipeline/providers/openai.hpp"

#include <mpg123.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "rt/channel.hpp"
#include "text/shortest.hpp"
#include "text/utf8.hpp"

namespace pipeline::providers::openai {

namespace {

net::HttpRequest with_auth(net::HttpRequest request, const OpenAiClient& client) {
  for (auto& header : client.auth()) request.headers.push_back(std::move(header));
  return request;
}

OvError refusal(std::string_view operation, const net::HttpResponse& response) {
  return OvError::openai_api(
      fmt::format("{} {}: {}", operation, chat::status_text(response), chat::refusal_preview(response)));
}

// Common path of translate and complete. The parameters are taken by value because they must live
// in the coroutine frame across the await; operation serves only to label a refusal.
rt::Task<std::string> send_chat(std::shared_ptr<const OpenAiClient> client, std::string operation, float temperature,
                                std::vector<chat::ChatMessage> messages) {
  openai_client::ChatRequest request{
      .model = "gpt-4o-mini", .temperature = temperature, .messages = std::move(messages)};
  auto http_request =
      with_auth(net::HttpRequest::json("POST", client->base() + "/chat/completions", request.to_json()), *client);
  const auto response = co_await client->http().send(std::move(http_request));
  if (!response.success()) throw refusal(operation, response);
  co_return chat::read_reply(response);
}

// Shifts out the lowest byte first, whatever the host's byte order: 16000 (0x3E80) in 4 bytes
// becomes 80 3E 00 00.
void append_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// mpg123's own handle, released on every path out of the decoder.
struct Mpg123Handle {
  mpg123_handle* h = nullptr;
  ~Mpg123Handle() {
    if (h) mpg123_delete(h);
  }
};

OvError decoder(std::string text) { return OvError::decoder_failed(std::move(text)); }

// The senders end with the call, also when it fails, so the receivers learn recognition is over.
struct ReleaseSenders {
  std::optional<provider::PartialSender>& partial;
  std::optional<provider::DefiniteSender>& definite;
  // Runs when the coroutine body ends, by return or exception. Without it the senders, being
  // coroutine parameters, would live until the frame itself is destroyed, which can be later than
  // the result.
  ~ReleaseSenders() {
    partial.reset();
    definite.reset();
  }
};

}  // namespace

rt::Task<std::string> OpenAiLlm::translate(std::string text, std::string target_language,
                                           std::optional<std::string> source_hint,
                                           std::optional<std::string> background,
                                           std::vector<provider::HistoryPair> history) {
  // Blank text is answered with an empty string and costs no request.
  if (chat::is_blank(text)) co_return std::string();
  auto messages = chat::translation_messages(text, target_language, source_hint, background, history);
  std::string operation = "translate";
  co_return co_await send_chat(client_, std::move(operation), 0.2F, std::move(messages));
}

rt::Task<std::string> OpenAiLlm::complete(std::string system, std::string user) {
  if (chat::is_blank(user)) co_return std::string();
  std::vector<chat::ChatMessage> messages{{"system", std::move(system)}, {"user", std::move(user)}};
  std::string operation = "complete";
  co_return co_await send_chat(client_, std::move(operation), 0.3F, std::move(messages));
}

rt::Task<provider::TtsStream> OpenAiTts::synthesize(std::string text, std::string voice, float speed) {
  auto client = client_;
  speed = std::clamp(speed, 0.25F, 4.0F);
  std::string audio;
  // Blank text sends no request and leaves audio empty; decode_mp3 then finds no frames and
  // throws, so the task fails instead of returning a silent chunk.
  if (!chat::is_blank(text)) {
    nlohmann::ordered_json body;
    body["model"] = "gpt-4o-mini-tts";
    body["voice"] = voice;
    body["input"] = text;
    body["response_format"] = "mp3";
    body["speed"] = text::shortest(speed);
    auto request = with_auth(net::HttpRequest::json("POST", client->base() + "/audio/speech", body), *client);
    const auto response = co_await client->http().send(std::move(request));
    if (!response.success()) throw refusal("synthesize", response);
    audio = response.body;
  }
  auto chunk = decode_mp3(audio);
  // The chunk is queued before the receiver is handed over, and tx ends with this call, so nothing
  // can follow that one item.
  auto [tx, rx] = rt::unbounded_channel<provider::TtsItem>();
  tx.try_send(provider::TtsItem(std::move(chunk)));
  co_return std::move(rx);
}

rt::Task<provider::Transcript> OpenAiAsr::transcribe(provider::AudioStream audio, std::optional<std::string> language,
                                                     std::vector<std::string> context,
                                                     std::optional<provider::PartialSender> partial,
                                                     std::optional<provider::DefiniteSender> definite) {
  // Declared before the first await so that a failure while receiving, uploading or parsing also
  // releases both senders.
  ReleaseSenders release{partial, definite};
  auto client = client_;
  std::vector<float> samples;
  // Room for 4 s at the 16 kHz that encode_wav16 declares (64000 / 16000); longer utterances make
  // the vector grow.
  samples.reserve(64000);
  for (;;) {
    auto chunk = co_await audio.recv();
    if (!chunk) break;
    samples.insert(samples.end(), chunk->begin(), chunk->end());
  }

  net::HttpRequest request;
  request.method = "POST";
  request.url = client->base() + "/audio/transcriptions";
  request.multipart.push_back({"model", "gpt-4o-mini-transcribe", {}, {}});
  request.multipart.push_back({"response_format", "json", {}, {}});
  request.multipart.push_back({"file", encode_wav16(samples), std::string("utterance.wav"), std::string("audio/wav")});
  if (language) request.multipart.push_back({"language", *language, {}, {}});
  request = with_auth(std::move(request), *client);
  samples = {};

  const auto response = co_await client->http().send(std::move(request));
  if (!response.success()) throw refusal("transcribe", response);
  auto body = openai_client::TranscribeBody::parse(response.body);

  const auto trimmed = text::utf8::trim_if(body.text, text::utf8::is_white_space);
  // A reply of white space alone yields no segment. The segment carries the trimmed text, while
  // the returned transcript keeps the text as received.
  if (definite && !trimmed.empty()) {
    definite->try_send(provider::DefiniteSegment{std::string(trimmed), std::nullopt, std::nullopt});
  }
  co_return provider::Transcript{std::move(body.text), std::move(body.language)};
}

std::string encode_wav16(const std::vector<float>& samples) {
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::string out;
  out.reserve(44 + data_bytes);
  out += "RIFF";
  // The RIFF size leaves out its own 8 leading bytes: 44 - 8 = 36 plus the data. One second is
  // 16000 samples, so 32000 data bytes, 32036 here and 32044 in the whole file.
  append_le(out, 36 + data_bytes, 4);
  // The trailing space belongs to the four-character chunk id "fmt ".
  out += "WAVEfmt ";
  append_le(out, 16, 4);     // fmt chunk size
  append_le(out, 1, 2);      // PCM
  append_le(out, 1, 2);      // mono
  append_le(out, 16000, 4);  // sample rate
  append_le(out, 32000, 4);  // byte rate
  append_le(out, 2, 2);      // block align
  append_le(out, 16, 2);     // bits per sample
  out += "data";
  append_le(out, data_bytes, 4);
  for (const float s : samples) {
    // NaN clamps to itself; treat it as silence rather than an undefined conversion.
    const float clamped = s == s ? std::clamp(s, -1.0F, 1.0F) : 0.0F;
    // Scaling by 32767 keeps both ends within int16: 1.0 gives 32767, -1.0 gives -32767, and 0.5
    // gives 16383 after truncation. The unsigned cast below keeps the two's complement bits, so
    // -32767 (0x8001) is written as 01 80.
    const auto value = static_cast<std::int16_t>(clamped * 32767.0F);
    append_le(out, static_cast<std::uint16_t>(value), 2);
  }
  return out;
}

provider::TtsChunk decode_mp3(std::string_view bytes) {
  // Library initialisation is process-wide, so concurrent first decodes must agree on a single
  // run.
  static std::once_flag init;
  std::call_once(init, [] { mpg123_init(); });

  int err = MPG123_OK;
  Mpg123Handle mh{mpg123_new(nullptr, &err)};
  // With no handle to ask, the reason comes from the code that mpg123_new stored in err.
  if (!mh.h) throw decoder(fmt::format("mp3 probe: {}", mpg123_plain_strerror(err)));
  mpg123_param(mh.h, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
  // Float output at whatever rate and channel count the stream has.
  mpg123_format_none(mh.h);
  // Clearing the format table removed every accepted output, so each supported rate is enabled
  // again with float as its only encoding. The cast of the decoded bytes to float further down
  // relies on this.
  const long* rates = nullptr;
  std::size_t rate_count = 0;
  mpg123_rates(&rates, &rate_count);
  for (std::size_t i = 0; i < rate_count; ++i)
    mpg123_format(mh.h, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
  // Feed mode reads from memory. All bytes go in at once, which is why a later request for more
  // input can only mean that the data has run out.
  if (mpg123_open_feed(mh.h) != MPG123_OK ||
      (!bytes.empty() &&
       mpg123_feed(mh.h, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != MPG123_OK))
    throw decoder(fmt::format("mp3 probe: {}", mpg123_strerror(mh.h)));

  provider::TtsChunk chunk;
  int channels = 0;
  for (;;) {
    off_t frame = 0;
    unsigned char* data = nullptr;
    std::size_t size = 0;
    const int rc = mpg123_decode_frame(mh.h, &frame, &data, &size);
    // The format is announced ahead of the first samples. Until then channels stays 0, which the
    // rest of the function reads as "no audio frame recognised yet".
    if (rc == MPG123_NEW_FORMAT) {
      long rate = 0;
      int encoding = 0;
      mpg123_getformat(mh.h, &rate, &channels, &encoding);
      if (rate <= 0) throw decoder("mp3: missing sample rate");
      chunk.sample_rate = static_cast<std::uint32_t>(rate);
      continue;
    }
    if (rc == MPG123_NEED_MORE || rc == MPG123_DONE) break;  // the end of the data
    if (rc != MPG123_OK) {
      // The same failure is named a probe error before a format is known and a decode error after
      // it.
      if (channels == 0) throw decoder(fmt::format("mp3 probe: {}", mpg123_strerror(mh.h)));
      throw decoder(fmt::format("mp3 decode: {}", mpg123_strerror(mh.h)));
    }
    if (channels <= 0 || size == 0) continue;
    // size counts bytes and the floats are interleaved by channel: 9216 bytes of stereo are 2304
    // floats, hence 1152 frames. The buffer belongs to mpg123 and is reused by the next decode
    // call, so the samples are copied out now.
    const auto count = size / sizeof(float);
    const auto frames = count / static_cast<std::size_t>(channels);
    const auto* samples = reinterpret_cast<const float*>(data);
    chunk.samples.reserve(chunk.samples.size() + frames);
    for (std::size_t f = 0; f < frames; ++f) {
      // Channels are averaged rather than summed, which keeps the mix within the range of its
      // inputs: 0.5 and 0.25 give 0.375.
      float sum = 0;
      for (int c = 0; c < channels; ++c) sum += samples[f * channels + c];
      chunk.samples.push_back(channels == 1 ? sum : sum / static_cast<float>(channels));
    }
  }
  // Reached with empty input or with bytes in which no frame was found; a returned chunk therefore
  // has its sample rate set.
  if (channels == 0) throw decoder("mp3 probe: no MPEG audio frames found in the data");
  return chunk;
}

}  // namespace pipeline::providers::openai
