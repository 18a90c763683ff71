/*
 * Streams float audio to a speech service over a WebSocket and returns the final transcript.
 * DoubaoAsr::transcribe hands its arguments to run_session, which builds the upgrade request,
 * connects, sends the JSON start request and then runs two coroutines side by side: send_audio
 * drains the audio stream into PCM frames, while receive_replies feeds the partial and definite
 * senders. Both borrow the connection and the streams from run_session's frame, so that frame has
 * to stay alive until the two have finished. The start request must go out before the first audio
 * frame, because it declares the audio format.
 */
#include "pipeline/providers/doubao_asr.hpp"
#include "text/uuid.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <exception>

#include <nlohmann/json.hpp>

#include "error/ov_error.hpp"
#include "pipeline/providers/doubao_proto.hpp"
#include "service/session.hpp"
#include "text/utf8.hpp"

#ifndef OV_DOUBAO_SPEECH_BASE
#define OV_DOUBAO_SPEECH_BASE "wss://localhost"
#endif

namespace pipeline::providers::doubao_asr {

namespace {

namespace proto = doubao_proto;

// The result points into the argument, so callers copy it or use it before the source string goes
// away.
std::string_view trim_white(std::string_view s) { return text::utf8::trim_if(s, text::utf8::is_white_space); }

bool blank(std::string_view s) { return trim_white(s).empty(); }

// Header values may hold any byte but the control characters (horizontal tab aside) and DEL.
void check_header_value(std::string_view value, std::string_view what) {
  // The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 text, compare as large
  // values; a signed char would make them negative and have them refused as control characters.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      // The message names the field and leaves out its value, which keeps a malformed access token
      // out of error texts.
      throw OvError::other(fmt::format("doubao asr: bad {}: failed to parse header value", what));
    }
  }
}

void check_endpoint(const std::string& endpoint) {
  auto parsed = boost::urls::parse_uri(endpoint);
  if (!parsed) throw OvError::other("doubao asr: bad endpoint url: " + parsed.error().message());
  const auto scheme = parsed->scheme();
  if (scheme != "wss" && scheme != "ws") {
    throw OvError::other("doubao asr: bad endpoint url: unsupported scheme " + std::string(scheme));
  }
  if (parsed->host().empty()) throw OvError::other("doubao asr: bad endpoint url: empty host");
}

rt::Task<WsRequest> build_request(const DoubaoAsrClient& client, const std::string& connect_id) {
  // A managed client returns before the checks below, since its endpoint and credentials are not
  // used; they may be empty.
  if (client.managed) {
    co_return service::managed_websocket_request(client.companion ? "transcribe?companion=1" : "transcribe");
  }
  check_endpoint(client.endpoint);
  check_header_value(client.app_id, "app id");
  check_header_value(client.access_token, "access token");
  check_header_value(client.resource_id, "resource id");
  check_header_value(connect_id, "connect id");
  WsRequest request;
  request.url = client.endpoint;
  request.headers = {{"X-Api-App-Key", client.app_id},
                     {"X-Api-Access-Key", client.access_token},
                     {"X-Api-Resource-Id", client.resource_id},
                     {"X-Api-Connect-Id", connect_id}};
  co_return request;
}

std::string as_string(const proto::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  // A view without a copy: the string must stay alive and unchanged until encode_frame has
  // returned.
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void append_pcm16(std::string& buffer, const std::vector<float>& samples) {
  for (float s : samples) {
    // Low byte first. A sample of -1.0 becomes -32767, which is 0x8001 as unsigned, and is stored
    // as 01 80. Going through an unsigned type keeps the shift from dragging the sign along.
    const auto v = static_cast<std::uint16_t>(to_pcm16(s));
    buffer.push_back(static_cast<char>(v & 0xFF));
    buffer.push_back(static_cast<char>(v >> 8));
  }
}

// Regroups chunks of any length into frames of kFrameBytes. Nothing is resampled here, so the
// stream must already be 16 kHz mono, as the start request declares.
rt::Task<void> send_audio(WsConnection& conn, provider::AudioStream& audio) {
  std::string buffer;
  buffer.reserve(2 * kFrameBytes);
  for (;;) {
    auto chunk = co_await audio.recv();
    if (!chunk) break;
    append_pcm16(buffer, *chunk);
    // One chunk may complete no frame, one or several. With an empty buffer, 5000 samples give
    // 10000 bytes: one frame of 6400 goes out and 3600 bytes wait for the next chunk.
    while (buffer.size() >= kFrameBytes) {
      std::string frame =
          as_string(proto::encode_frame(2, 0, 0, as_bytes(std::string_view(buffer).substr(0, kFrameBytes))));
      std::exception_ptr failed;
      try {
        co_await conn.send_binary(std::move(frame));
      } catch (const OvError& e) {
        failed = std::make_exception_ptr(OvError::other(std::string("doubao asr: send audio: ") + e.what()));
      }
      if (failed) std::rethrow_exception(failed);
      buffer.erase(0, kFrameBytes);
    }
  }
  // The loop leaves 0 to 6399 bytes. They are sent even when there are none, because the flag on
  // this frame is what marks the end of the audio.
  std::string last = as_string(proto::encode_frame(2, proto::kFlagLastPacket, 0, as_bytes(buffer)));
  std::exception_ptr failed;
  try {
    co_await conn.send_binary(std::move(last));
  } catch (const OvError& e) {
    failed = std::make_exception_ptr(OvError::other(std::string("doubao asr: send last packet: ") + e.what()));
  }
  if (failed) std::rethrow_exception(failed);
}

}  // namespace

std::string default_endpoint() {
  const char* origin = std::getenv("OV_DOUBAO_SPEECH_BASE");
  // A variable that is set but empty counts as unset.
  std::string base = (origin && *origin) ? origin : OV_DOUBAO_SPEECH_BASE;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // kRecognitionPath starts with a slash, so the trailing ones are stripped first to leave exactly
  // one at the joint. The environment is read whenever a client is constructed, so a later change
  // does not reach existing clients.
  return base + std::string(kRecognitionPath);
}

DoubaoAsrClient DoubaoAsrClient::create(std::string app_id, std::string access_token,
                                        std::optional<std::string> resource_id, std::uint32_t end_window_size) {
  // Blank means empty or white space alone. The values are checked but not trimmed, so surrounding
  // spaces are stored as given.
  if (blank(app_id) || blank(access_token)) {
    throw OvError::other("openspeech App ID + Access Token required for Doubao ASR");
  }
  DoubaoAsrClient client;
  client.app_id = std::move(app_id);
  client.access_token = std::move(access_token);
  if (resource_id && !blank(*resource_id)) client.resource_id = std::move(*resource_id);
  client.end_window_size = end_window_size;
  return client;
}

std::string start_request_json(std::string_view connect_id, std::uint32_t end_window_size,
                               const std::vector<std::string>& context) {
  using Json = nlohmann::ordered_json;
  Json user;
  // The first eight characters of the connect id tie the uid to the session, and the reader's log
  // line shows the same eight.
  user["uid"] = "orvenna-" + std::string(connect_id.substr(0, 8));
  Json audio;
  audio["format"] = "pcm";
  audio["codec"] = "raw";
  // These three values must agree with append_pcm16 and kFrameBytes: 16000 samples × 2 bytes × 0.2
  // s = 6400 bytes.
  audio["rate"] = 16000;
  audio["bits"] = 16;
  audio["channel"] = 1;
  Json request;
  request["model_name"] = "bigmodel";
  request["enable_itn"] = true;
  request["enable_punc"] = true;
  request["enable_ddc"] = true;
  request["enable_nonstream"] = true;
  request["show_utterances"] = true;
  request["end_window_size"] = end_window_size;
  // Without earlier sentences the "corpus" key is left out altogether.
  if (!context.empty()) {
    Json data = Json::array();
    for (const auto& text : context) {
      Json item;
      item["text"] = text;
      data.push_back(std::move(item));
    }
    Json corpus_context;
    corpus_context["context_data"] = std::move(data);
    corpus_context["context_type"] = "dialog_ctx";
    Json corpus;
    // The context goes in as a string holding JSON, not as a nested object, so its quotes are
    // escaped again by the outer dump. The replace handler turns invalid UTF-8 into U+FFFD, where
    // the default one would throw.
    corpus["context"] = corpus_context.dump(-1, ' ', false, Json::error_handler_t::replace);
    request["corpus"] = std::move(corpus);
  }
  Json root;
  root["user"] = std::move(user);
  root["audio"] = std::move(audio);
  root["request"] = std::move(request);
  return root.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::int16_t to_pcm16(float sample) noexcept {
  // Needs its own test: fmax ignores a NaN operand, so the clamp below would turn NaN into -1 and
  // produce a loud click instead of silence.
  if (std::isnan(sample)) return 0;
  const float clamped = std::fmin(1.0f, std::fmax(-1.0f, sample));
  // 0.5 gives 16383.5 and so 16383; -1.0 gives -32767, which means -32768 is never produced.
  const float scaled = std::trunc(clamped * 32767.0f);
  return static_cast<std::int16_t>(std::fmin(32767.0f, std::fmax(-32768.0f, scaled)));
}

std::string preview(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  std::size_t chars = 0;
  // Steps by whole characters, so the cut cannot split a multi-byte sequence.
  while (pos < text.size() && chars < max_chars) {
    pos += text::utf8::decode_at(text, pos).length;
    ++chars;
  }
  // With max_chars 4, "abcd" comes back unchanged, while "abcdef" stops at byte 4 and becomes
  // "abcd…(+2 more)".
  if (pos >= text.size()) return std::string(text);
  std::size_t more = 0;
  for (std::size_t i = pos; i < text.size(); ++more) i += text::utf8::decode_at(text, i).length;
  return fmt::format("{}\u2026(+{} more)", text.substr(0, pos), more);
}

rt::Task<provider::Transcript> run_session(std::shared_ptr<const DoubaoAsrClient> client, provider::AudioStream audio,
                                           std::optional<std::string> language, std::vector<std::string> context,
                                           std::optional<provider::PartialSender> partial,
                                           std::optional<provider::DefiniteSender> definite) {
  const std::string connect_id = text::new_uuid();
  // Stands outside the try block below, so a bad setting or a managed-service failure keeps its
  // own message without the "ws connect" prefix.
  WsRequest request = co_await build_request(*client, connect_id);

  // Optional because the connection is produced inside the try block but must outlive it.
  std::optional<WsConnection> conn;
  {
    std::exception_ptr failed;
    try {
      auto opened = co_await connect_ws(std::move(request));
      conn.emplace(std::move(opened.first));
    } catch (const OvError& e) {
      failed = std::make_exception_ptr(OvError::other(std::string("doubao asr: ws connect: ") + e.what()));
    }
    if (failed) std::rethrow_exception(failed);
  }

  const std::string start = start_request_json(connect_id, client->end_window_size, context);
  std::string init = as_string(proto::encode_frame(1, 0, 1, as_bytes(start)));
  {
    std::exception_ptr failed;
    try {
      co_await conn->send_binary(std::move(init));
    } catch (const OvError& e) {
      failed = std::make_exception_ptr(OvError::other(std::string("doubao asr: send init: ") + e.what()));
    }
    if (failed) std::rethrow_exception(failed);
  }

  // Both halves run on this task's strand, the connection's own. The first failure by time ends the
  // session and cancels the other half; a last reply that comes early ends only the receiving half.
  namespace asio = boost::asio;
  using asio::experimental::make_parallel_group;
  using asio::experimental::wait_for_one_error;
  auto ex = co_await asio::this_coro::executor;
  // Both coroutines take references to locals and parameters of this function. That holds because
  // the function does not go on until the group has completed.
  auto sending = asio::co_spawn(ex, send_audio(*conn, audio), asio::deferred);
  auto receiving = asio::co_spawn(ex, receive_replies(*conn, connect_id, partial, definite), asio::deferred);
  auto group = make_parallel_group(std::move(sending), std::move(receiving));
  // The group waits for both halves unless one fails, in which case the other is cancelled. A
  // sender that finishes normally therefore leaves the receiver waiting for the remaining replies.
  auto [order, send_error, recv_error, received] = co_await group.async_wait(wait_for_one_error(), asio::use_awaitable);
  const std::exception_ptr errors[2] = {send_error, recv_error};
  // order lists the halves as they completed. If sending fails first, the receiver's cancellation
  // error comes second, and checking in this order reports the real cause.
  if (errors[order[0]]) std::rethrow_exception(errors[order[0]]);
  if (errors[order[1]]) std::rethrow_exception(errors[order[1]]);
  // The connection is simply dropped: the service expects no close handshake.
  conn->abort();

  provider::Transcript out;
  out.text = std::string(trim_white(received.last_text));
  // A language detected by the service wins; otherwise the caller's hint is returned, although it
  // was never sent.
  out.language = received.language ? std::move(received.language) : std::move(language);
  co_return out;
}

rt::Task<provider::Transcript> DoubaoAsr::transcribe(provider::AudioStream audio, std::optional<std::string> language,
                                                     std::vector<std::string> context,
                                                     std::optional<provider::PartialSender> partial,
                                                     std::optional<provider::DefiniteSender> definite) {
  // Passing client_ by value gives the session its own share of the client, so the settings stay
  // valid even if the provider is destroyed meanwhile.
  co_return co_await run_session(client_, std::move(audio), std::move(language), std::move(context), std::move(partial),
                                 std::move(definite));
}

}  // namespace pipeline::providers::doubao_asr
