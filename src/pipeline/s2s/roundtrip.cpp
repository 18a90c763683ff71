/*
 * Runs a short speech-translation session against a realtime engine and gathers the audio and text
 * that come back. A round trip opens its connection with connect, wraps it in a Link, sends its
 * setup and the phrase, and calls Link::next until an end condition or a time limit stops it.
 * Link's detached reader fills a channel that next drains. OpenAI and Gemini get the whole phrase
 * before any message is looked at, while Doubao gets it once the session-started event has been
 * read. Collected holds the partial result, and its finish makes a run without audio an error.
 */
#include "pipeline/s2s/roundtrip.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "diagnostics/log.hpp"
#include "error/ov_error.hpp"
#include "net/base64.hpp"
#include "pipeline/ast_proto/ast_proto.hpp"
#include "pipeline/live_audio/guarded.hpp"
#include "pipeline/resample/resample.hpp"
#include "pipeline/s2s/doubao_options.hpp"
#include "pipeline/s2s/doubao_realtime.hpp"
#include "pipeline/s2s/gemini_live.hpp"
#include "pipeline/s2s/openai_realtime.hpp"
#include "pipeline/s2s/realtime_runner.hpp"
#include "pipeline/s2s/test_phrase.hpp"
#include "pipeline/ws/connect_ws.hpp"
#include "relay/relay.hpp"
#include "rt/attempt.hpp"
#include "rt/channel.hpp"
#include "rt/select.hpp"
#include "service/session.hpp"
#include "text/utf8.hpp"
#include "text/uuid.hpp"

namespace pipeline::s2s {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace ast = ast_proto::ast;

// The guarded steps stop early when a bridge stops; a self-test has no bridge, only its limits.
std::atomic<bool> kNoBridge{true};

// Clamps a negative span to zero, because the cast to unsigned would turn it into a huge number.
std::uint64_t ms_since(Clock::time_point from) {
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

[[noreturn]] void fail(std::string text) { throw OvError::other(std::move(text)); }

// One open connection of a round trip. Leaving it in any way ends the transport, so the reader's
// pending read fails and the reader ends by itself.
class Link {
 public:
  // Keeps a reference to the timing, which must outlive the Link. In the round trips it is the
  // coroutine's own by-value parameter, which lives as long as the coroutine frame.
  Link(std::shared_ptr<WsConnection> conn, const RoundtripTiming& timing) : conn_(std::move(conn)), timing_(timing) {
    auto [tx, rx] = rt::channel<ReadItem>(16);
    messages_.emplace(std::move(rx));
    // The reader is detached, so nobody awaits it. It takes the sending end of the channel, and
    // the Link keeps the receiving end.
    boost::asio::co_spawn(conn_->executor(), read_loop(conn_, std::move(tx)), boost::asio::detached);
  }
  ~Link() { conn_->abort(); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // The error text of a failed send, prefixed; none when it went out.
  rt::Task<void> send(std::string_view prefix, std::string frame, bool binary) {
    rt::Task<void> step;
    if (binary) {
      step = conn_->send_binary(std::move(frame));
    } else {
      step = conn_->send_text(std::move(frame));
    }
    // attempt hands the failure back as a value, so it can be thrown again with a prefix naming
    // the step, such as "send audio: …".
    auto sent = co_await rt::attempt(live_audio::guarded(kNoBridge, timing_.send_limit, std::move(step)));
    if (sent.error) fail(fmt::format("{}: {}", prefix, rt::describe(sent.error)));
  }

  enum class Got { Message, Silence, End };
  // Waits at most `limit` for the next message; a receive error fails with "recv: {}".
  rt::Task<Got> next(std::chrono::milliseconds limit, WsMessage& out) {
    auto& rx = *messages_;
    // Takes a message that is already queued without waiting; the timer starts only when the queue
    // is empty.
    auto item = rx.try_recv();
    if (!item) {
      // select gives the position of the operand that finished, so 1 is the sleep. If the channel
      // became ready yet still yields nothing, it has ended.
      const std::size_t which = co_await rt::select(rx.ready(), rt::sleep(limit));
      if (which == 1) co_return Got::Silence;
      item = rx.try_recv();
      if (!item) co_return Got::End;
    }
    // The error is checked first. An item with neither an error nor a message counts as the end,
    // and `out` is written only when Message is returned.
    if (item->error) fail(fmt::format("recv: {}", *item->error));
    if (!item->message) co_return Got::End;
    out = std::move(*item->message);
    co_return Got::Message;
  }

 private:
  std::shared_ptr<WsConnection> conn_;
  const RoundtripTiming& timing_;
  std::optional<rt::Receiver<ReadItem>> messages_;
};

rt::Task<std::shared_ptr<WsConnection>> connect(WsRequest request, const RoundtripTiming& timing) {
  auto opened =
      co_await rt::attempt(live_audio::guarded(kNoBridge, timing.connect_limit, connect_ws(std::move(request))));
  if (opened.error) fail(fmt::format("connect: {}", rt::describe(opened.error)));
  // Keeps only the first member of the result, and puts it under shared ownership because the Link
  // passes the same connection to its reader.
  co_return std::make_shared<WsConnection>(std::move(opened.value->first));
}

// What the control-character check of the header library refuses.
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    // Without this cast, bytes from 0x80 up could be negative where char is signed and would be
    // refused as control characters. Tab is let through.
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// A message that is not valid JSON is logged and gives nullopt, so the receive loops skip it and
// the test goes on.
std::optional<json> parse_message(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const std::exception& e) {
    diagnostics::warn("realtime", "test response JSON decode failed: {}", json_decode_detail(text, e));
    return std::nullopt;
  }
}

// The returned pointer refers into `object` and is valid only while that value lives unchanged.
// Null covers a non-object, an absent key and a value that is not a string.
const std::string* text_at(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// What a round trip collects, with the first-audio time taken from the phrase start.
struct Collected {
  RoundtripResult result;
  Clock::time_point phrase_start = Clock::now();

  void add_audio(std::span<const float> samples) {
    // Must run before the insert, because empty audio is what marks the first piece. Pieces of 0,
    // 480 and 480 samples set the time at the second one.
    if (result.audio.empty() && !samples.empty()) result.first_audio_ms = ms_since(phrase_start);
    result.audio.insert(result.audio.end(), samples.begin(), samples.end());
  }
  void add_base64(const std::string& b64) {
    const auto bytes = net::base64_decode(b64);
    // An undecodable piece is logged and left out, and the audio collected so far is kept.
    if (!bytes) {
      diagnostics::warn("realtime", "test audio base64 decode failed: bytes={}", b64.size());
      return;
    }
    add_audio(pcm16_samples(*bytes));
  }
  // Moves the result out, so it may be called only once. Translated text without audio still
  // fails.
  RoundtripResult finish() {
    if (result.audio.empty()) fail("no translated audio received");
    return std::move(result);
  }
};

}  // namespace

rt::Task<RoundtripResult> roundtrip_openai(std::string key, RoundtripTiming timing) {
  std::vector<float> phrase;
  // An OvError passes through unchanged; other standard exceptions from reading or resampling are
  // turned into one, keeping their text.
  try {
    phrase = resample::resample_mono(test_phrase_samples(), 16000, kRoundtripRate);
  } catch (const OvError&) {
    throw;
  } catch (const std::exception& e) {
    fail(e.what());
  }

  // Taken after the resampling, so connected_ms does not include the preparation of the phrase.
  const auto start = Clock::now();
  std::string auth = "Bearer " + key;
  // A key that ends in a newline, for instance, fails here before any connection is opened.
  if (!valid_header_value(auth)) fail("bad auth header: failed to parse header value");
  WsRequest request;
  request.url = openai_realtime_base() + "/v1/realtime/translations?model=gpt-realtime-translate";
  request.headers.emplace_back("Authorization", std::move(auth));
  auto conn = co_await connect(std::move(request), timing);
  Collected got;
  got.result.connected_ms = ms_since(start);
  Link link(conn, timing);

  json update;
  update["type"] = "session.update";
  update["session"]["audio"]["input"]["transcription"]["model"] = "gpt-realtime-whisper";
  update["session"]["audio"]["output"]["language"] = "en";
  co_await link.send("send", update.dump(), false);

  // Replaces the time set when `got` was created, so first_audio_ms leaves out the session update
  // but includes encoding and sending the phrase.
  got.phrase_start = Clock::now();
  json append;
  append["type"] = "session.input_audio_buffer.append";
  append["audio"] = pcm16_base64(phrase);
  co_await link.send("send audio", append.dump(), false);
  std::string close = json{{"type", "session.close"}}.dump();
  // The close request goes out before any reply is handled; the loop below goes on collecting
  // until "session.closed" arrives.
  co_await link.send("close", std::move(close), false);

  const auto receiving = Clock::now();
  WsMessage m;
  // The total is tested only between messages. With the defaults, a wait begun just before 25 s
  // may last another 10 s, so receiving is bounded by about 35 s.
  while (Clock::now() - receiving < timing.openai_total) {
    // Silence and a closed stream both end the loop without an error; whether the test passed is
    // then up to finish.
    if (co_await link.next(timing.openai_wait, m) != Link::Got::Message) break;
    if (m.kind != WsMessage::Kind::Text) continue;
    const auto message = parse_message(m.data);
    if (!message) continue;
    const std::string* type = text_at(*message, "type");
    if (!type) continue;
    if (*type == "session.output_audio.delta") {
      const std::string* b64 = text_at(*message, "delta");
      // The audio may come under either key; "delta" is preferred when both are present.
      if (!b64) b64 = text_at(*message, "audio");
      if (b64) got.add_base64(*b64);
    } else if (*type == "session.output_transcript.delta") {
      if (const std::string* delta = text_at(*message, "delta")) got.result.text += *delta;
    } else if (*type == "error") {
      // The replace handler substitutes invalid UTF-8, where the default one would throw from dump
      // and hide the server's message.
      fail(fmt::format("server error: {}", message->dump(-1, ' ', false, json::error_handler_t::replace)));
    } else if (*type == "session.closed") {
      break;
    }
  }
  co_return got.finish();
}

rt::Task<RoundtripResult> roundtrip_gemini(std::string key, RoundtripTiming timing) {
  // Needs no resampling, since the samples go out at the 16 kHz rate that the mimeType below
  // declares.
  const std::vector<float> phrase = test_phrase_samples();

  const auto start = Clock::now();
  WsRequest request;
  request.url = gemini_live_url(gemini_live_base(), key);
  auto conn = co_await connect(std::move(request), timing);
  Collected got;
  got.result.connected_ms = ms_since(start);
  Link link(conn, timing);

  json setup;
  setup["setup"]["model"] = "models/gemini-3.5-live-translate-preview";
  setup["setup"]["generationConfig"]["responseModalities"] = json::array({"AUDIO"});
  setup["setup"]["generationConfig"]["translationConfig"]["targetLanguageCode"] = "en";
  // An explicit empty object is written as {}, whereas a default json value would be written as
  // null.
  setup["setup"]["inputAudioTranscription"] = json::object();
  setup["setup"]["outputAudioTranscription"] = json::object();
  co_await link.send("send", setup.dump(), false);

  got.phrase_start = Clock::now();
  json audio;
  audio["realtimeInput"]["audio"]["data"] = pcm16_base64(phrase);
  audio["realtimeInput"]["audio"]["mimeType"] = "audio/pcm;rate=16000";
  co_await link.send("send audio", audio.dump(), false);
  co_await link.send("end", R"({"realtimeInput":{"audioStreamEnd":true}})", false);

  const auto receiving = Clock::now();
  WsMessage m;
  // No message type ends this loop early, so a connection that stays open is read until the total
  // runs out. The last 2 s wait may begin just before 15 s, which bounds receiving by about 17 s.
  while (Clock::now() - receiving < timing.gemini_total) {
    const auto got_one = co_await link.next(timing.gemini_wait, m);
    if (got_one == Link::Got::End) break;
    if (got_one == Link::Got::Silence) continue;
    // A Close frame fails the test even if audio has arrived, while an End without such a frame
    // keeps what was collected.
    if (m.kind == WsMessage::Kind::Close) fail(fmt::format("server rejected: {}", close_frame_rendering(m.close)));
    // JSON is accepted from binary frames too; the lossy conversion replaces invalid UTF-8 before
    // the parser sees it.
    const auto message = parse_message(m.kind == WsMessage::Kind::Binary ? text::utf8::to_lossy(m.data) : m.data);
    if (!message || !message->is_object()) continue;
    const auto content = message->find("serverContent");
    if (content == message->end() || !content->is_object()) continue;
    // There is no `continue` after the text, because the same message may also carry audio under
    // modelTurn.
    if (const auto t = content->find("outputTranscription"); t != content->end()) {
      if (const std::string* piece = text_at(*t, "text")) got.result.text += *piece;
    }
    const auto turn = content->find("modelTurn");
    if (turn == content->end() || !turn->is_object()) continue;
    const auto parts = turn->find("parts");
    if (parts == turn->end() || !parts->is_array()) continue;
    for (const auto& part : *parts) {
      if (!part.is_object()) continue;
      const auto inline_data = part.find("inlineData");
      if (inline_data == part.end()) continue;
      if (const std::string* data = text_at(*inline_data, "data")) got.add_base64(*data);
    }
  }
  co_return got.finish();
}

namespace {

constexpr int kSessionStarted = 150;
constexpr int kSessionFinished = 152;
constexpr int kSessionFailed = 153;
constexpr int kTtsResponse = 352;
constexpr int kTranslationSubtitleResponse = 654;
constexpr std::size_t kChunkSamples = 1600;  // 100 ms at 16 kHz

std::string encoded(const ast::TranslateRequest& request) {
  const auto bytes = request.encode_to_vec();
  // The iterator constructor keeps embedded zero bytes, which a plain C string conversion would
  // cut at.
  return std::string(bytes.begin(), bytes.end());
}

// 32-bit little-endian floats; bytes beyond the last whole sample are dropped.
std::vector<float> f32le_samples(const ast_proto::Bytes& data) {
  std::vector<float> out(data.size() / 4);
  // Building the value with shifts makes the result independent of the host's byte order, and
  // memcpy then reuses the bits as a float. Bytes 00 00 80 3F give 0x3F800000, which is 1.0.
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint32_t bits =
        static_cast<std::uint32_t>(data[4 * i]) | (static_cast<std::uint32_t>(data[4 * i + 1]) << 8) |
        (static_cast<std::uint32_t>(data[4 * i + 2]) << 16) | (static_cast<std::uint32_t>(data[4 * i + 3]) << 24);
    std::memcpy(&out[i], &bits, sizeof(float));
  }
  return out;
}

}  // namespace

rt::Task<RoundtripResult> roundtrip_doubao(settings::Settings settings, RoundtripTiming timing) {
  const service::Credentials credentials = service::credentials();
  // Checked before the relay is prepared or a connection opened, so a missing credential fails at
  // once.
  if (credentials.token.empty()) fail(std::string(service::kNoCredential));
  // Awaited before connecting, and skipped when no global endpoint is given.
  if (auto endpoint = service::global_endpoint()) co_await relay::prepare(settings.relay_route, std::move(*endpoint));
  const DoubaoOptions options = DoubaoOptions::from_settings(settings);

  const std::vector<float> phrase = test_phrase_samples();
  const auto start = Clock::now();
  auto conn = co_await connect(service::managed_websocket_request("translate"), timing);
  Link link(conn, timing);

  const std::string session_id = text::new_uuid();
  // The final switch off: the test leaves the voice to the service.
  co_await link.send("start", encoded(ast_start_request(session_id, "s2s", "zh", "en", false, options)), true);
  Collected got;
  // This limit also covers the wait for the session start and the paced sending of the phrase.
  const auto deadline = Clock::now() + timing.doubao_total;

  bool started = false;
  bool phrase_sent = false;
  bool wait_regardless = false;  // the first wait after the paced phrase is not cut short
  WsMessage m;
  for (;;) {
    // Entered once: `started` is set by a response further down, and `phrase_sent` then keeps
    // later passes out.
    if (started && !phrase_sent) {
      got.phrase_start = Clock::now();
      for (std::size_t at = 0; at < phrase.size(); at += kChunkSamples) {
        // The min shortens the last chunk: 4000 samples go out as 1600, 1600 and 800.
        const auto chunk = std::span(phrase).subspan(at, std::min(kChunkSamples, phrase.size() - at));
        co_await link.send("send audio", encoded(ast_task_request(session_id, chunk)), true);
        co_await rt::sleep(timing.doubao_chunk_pause);
      }
      ast::TranslateRequest finish;
      // The finish request must carry the same session id as the start and audio requests.
      finish.request_meta.emplace().session_id = session_id;
      finish.event = 102;
      co_await link.send("finish", encoded(finish), true);
      phrase_sent = true;
      wait_regardless = true;
      continue;
    }
    // If the paced sending alone used up the deadline, the flag still allows one wait, so a reply
    // can be read before the loop stops.
    if (!wait_regardless && Clock::now() >= deadline) break;
    wait_regardless = false;
    if (co_await link.next(timing.doubao_wait, m) != Link::Got::Message) break;
    if (m.kind == WsMessage::Kind::Close) fail(fmt::format("server rejected: {}", close_frame_rendering(m.close)));
    if (m.kind != WsMessage::Kind::Binary) continue;
    ast::TranslateResponse response;
    try {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(m.data.data());
      response = ast::TranslateResponse::decode(std::span(bytes, m.data.size()));
    } catch (const std::exception& e) {
      // Unlike the JSON engines, where a bad message is skipped, an undecodable response ends this
      // test.
      fail(fmt::format("decode: {}", e.what()));
    }
    // Both 0 and 20000000 pass as success, as does a response without metadata.
    if (response.response_meta && response.response_meta->status_code != 0 &&
        response.response_meta->status_code != 20000000) {
      fail(fmt::format("server error ({}): {}", response.response_meta->status_code, response.response_meta->message));
    }
    switch (response.event) {
      case kSessionStarted:
        started = true;
        // Set at the session start rather than after the hand-shake, so this time also includes
        // the service's answer to the start request.
        got.result.connected_ms = ms_since(start);
        break;
      case kTtsResponse:
        got.add_audio(f32le_samples(response.data));
        break;
      case kTranslationSubtitleResponse:
        got.result.text += response.text;
        break;
      case kSessionFailed:
        // fail does not return, so control cannot fall through into the default case.
        fail("SessionFailed");
      default:
        break;
    }
    // Stands outside the switch, because a break inside it would leave only the switch and not the
    // loop.
    if (response.event == kSessionFinished) break;
  }
  co_return got.finish();
}

}  // namespace pipeline::s2s
