/*
 * The tests feed sample chunks to an OpenAI transcription client, let it upload them to a local
 * fake HTTP server, and check both what it reports and what it sent. A helper runs one call from
 * input to outcome: it closes the audio side first, waits for the transcript, then empties the
 * partial and definite channels and checks that they are closed, on failure as well. The recorded
 * upload is split back into form parts to inspect its fields and WAV bytes. Replies are queued
 * before the calls and matched to them by order. The WAV encoder is also tested alone, byte by
 * byte.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <variant>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "pipeline/providers/openai.hpp"
#include "rt/channel.hpp"
#include "rt/task.hpp"
#include "pipeline/providers/client_test_support.hpp"
#include "support/fake_http_server.hpp"

namespace {

using namespace test_support;
using pipeline::provider::DefiniteSegment;
using pipeline::provider::Transcript;
using pipeline::providers::openai::encode_wav16;
using pipeline::providers::openai::OpenAiAsr;
using pipeline::providers::openai::OpenAiClient;
using testing::StartsWith;

// One form part; a file name or content type that the part's head lacks is left as an empty
// string.
struct Part {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string data;
};

// The parts of a multipart/form-data body, in order.
std::vector<Part> parse_multipart(const HttpRequest& request) {
  const auto& type = request.headers.at("content-type");
  // The 9 skips "boundary=". The rest of the header is taken as the boundary, so this relies on it
  // being unquoted and the last parameter.
  const std::string delimiter = "--" + type.substr(type.find("boundary=") + 9);
  const auto& body = request.body;
  std::vector<Part> parts;
  auto pos = body.find(delimiter);
  while (pos != std::string::npos) {
    const auto start = pos + delimiter.size();
    // Two dashes right after the delimiter mark the end of the form.
    if (body.compare(start, 2, "--") == 0) break;
    const auto head_end = body.find("\r\n\r\n", start);
    // The line break before the next delimiter belongs to the delimiter, not to the data;
    // searching for both together keeps two stray bytes out of the part.
    const auto next = body.find("\r\n" + delimiter, head_end);
    const auto head = body.substr(start, head_end - start);
    Part part;
    // Finds the first key=" in the head and reads up to the closing quote. Since "name" also
    // matches inside "filename", the lookup relies on name standing before filename.
    const auto field = [&](const std::string& key) {
      const auto at = head.find(key + "=\"");
      if (at == std::string::npos) return std::string();
      const auto from = at + key.size() + 2;
      return head.substr(from, head.find('"', from) - from);
    };
    part.name = field("name");
    part.filename = field("filename");
    // The head stops before the blank line, so its last header has no line break after it; the
    // value then runs to the end of the head.
    if (const auto ct = head.find("Content-Type: "); ct != std::string::npos)
      part.content_type = head.substr(
          ct + 14, head.find("\r\n", ct) == std::string::npos ? std::string::npos : head.find("\r\n", ct) - ct - 14);
    part.data = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    // Steps over the line break so that pos again points at a delimiter, as the top of the loop
    // expects.
    pos = next == std::string::npos ? next : next + 2;
  }
  return parts;
}

struct Outcome {
  Transcript result;
  std::vector<std::string> partials;
  std::vector<DefiniteSegment> definites;
};

// Feeds `chunks` as a finished stream and collects what the call reports; the channels must be
// closed once it returns, else the drains below would wait for ever.
Outcome run(OpenAiAsr& asr, std::vector<std::vector<float>> chunks, std::optional<std::string> language) {
  auto [audio_tx, audio_rx] = rt::unbounded_channel<std::vector<float>>();
  for (auto& chunk : chunks) audio_tx.try_send(std::move(chunk));
  // Dropping the sender ends the audio stream; while it lived, a receiver reading to the end would
  // keep waiting.
  audio_tx = {};
  auto [partial_tx, partial_rx] = rt::unbounded_channel<std::string>();
  auto [definite_tx, definite_rx] = rt::unbounded_channel<DefiniteSegment>();
  // The failure is taken inside the task and thrown anew here: the exception object of the
  // runtime's thread never reaches this one.
  auto outcome = rt::block_on([](rt::Task<Transcript> call) -> rt::Task<std::variant<Transcript, OvError>> {
    try {
      // The task comes in as a parameter, which the coroutine frame owns; a capture would live in
      // the temporary closure instead.
      co_return co_await std::move(call);
    } catch (const OvError& e) {
      co_return e;
    }
  }(asr.transcribe(std::move(audio_rx), std::move(language), {"earlier"}, std::move(partial_tx),
                                                            std::move(definite_tx))));
  if (auto* e = std::get_if<OvError>(&outcome)) {
    // These are EXPECT and not ASSERT because ASSERT needs a function returning void, and the
    // error must still be thrown to the caller.
    EXPECT_TRUE(partial_rx.is_closed());
    EXPECT_TRUE(definite_rx.is_closed());
    throw *e;
  }
  Outcome out;
  out.result = std::move(std::get<Transcript>(outcome));
  while (auto p = partial_rx.try_recv()) out.partials.push_back(*p);
  while (auto d = definite_rx.try_recv()) out.definites.push_back(*d);
  // Checked after draining, so nothing is left to receive and no sender remains.
  EXPECT_TRUE(partial_rx.is_closed());
  EXPECT_TRUE(definite_rx.is_closed());
  return out;
}

class OpenAiAsrTest : public testing::Test {
 protected:
  OpenAiAsr asr(FakeHttpServer& server) {
    ::setenv("OV_OPENAI_API_BASE", server.url("/v1").c_str(), 1);
    return OpenAiAsr(std::make_shared<OpenAiClient>("sk-test"));
  }
};

TEST_F(OpenAiAsrTest, UploadsTheSegmentAsOneWavForm) {
  FakeHttpServer server;
  server.enqueue(HttpReply::json(200, R"({"text":"  hello  ","usage":{"seconds":2}})"));
  server.enqueue(HttpReply::json(200, R"({"text":"hallo","language":"german"})"));
  auto client = asr(server);

  // 2.5 s in three chunks, no language.
  const auto first =
      run(client, {std::vector<float>(16000, 0.1F), std::vector<float>(16000), std::vector<float>(8000)}, std::nullopt);
  // The transcript keeps the server's text with its spaces, while the definite segment further
  // down holds it trimmed.
  EXPECT_EQ(first.result.text, "  hello  ");
  EXPECT_EQ(first.result.language, std::nullopt);
  EXPECT_TRUE(first.partials.empty());
  ASSERT_EQ(first.definites.size(), 1u);
  EXPECT_EQ(first.definites[0], (DefiniteSegment{"hello", std::nullopt, std::nullopt}));

  const auto second = run(client, {std::vector<float>(160)}, std::string("de"));
  EXPECT_EQ(second.result.text, "hallo");
  // The language comes from the reply, not from the "de" given in the call.
  EXPECT_EQ(second.result.language, "german");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/audio/transcriptions");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer sk-test");
  EXPECT_THAT(requests[0].headers.at("content-type"), StartsWith("multipart/form-data; boundary="));

  const auto parts = parse_multipart(requests[0]);
  // Model, format and file only: with no language given its part is left out, and the "earlier"
  // entry that run passes adds none.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "model");
  EXPECT_EQ(parts[0].data, "gpt-4o-mini-transcribe");
  EXPECT_EQ(parts[1].name, "response_format");
  EXPECT_EQ(parts[1].data, "json");
  EXPECT_EQ(parts[2].name, "file");
  EXPECT_EQ(parts[2].filename, "utterance.wav");
  EXPECT_EQ(parts[2].content_type, "audio/wav");
  // 16000 + 16000 + 8000 samples at 2 bytes each make 80000, plus a header of 44.
  EXPECT_EQ(parts[2].data.size(), 80044u);
  // The first chunk's samples lead the data: 0.1 × 32767 truncated.
  std::int16_t sample = 0;
  // Copied rather than cast, since the bytes carry no alignment promise; comparing the result
  // assumes a little-endian host, as WAV data is.
  std::memcpy(&sample, parts[2].data.data() + 44, 2);
  EXPECT_EQ(sample, 3276);

  const auto with_language = parse_multipart(requests[1]);
  ASSERT_EQ(with_language.size(), 4u);
  EXPECT_EQ(with_language[3].name, "language");
  EXPECT_EQ(with_language[3].data, "de");
}

TEST_F(OpenAiAsrTest, BlankTextReportsNoSegment) {
  FakeHttpServer server;
  server.enqueue(HttpReply::json(200, R"({"text":" \n","language":null})"));
  auto client = asr(server);
  const auto outcome = run(client, {}, std::nullopt);
  // The blank text is passed through unchanged, although it yields no definite segment.
  EXPECT_EQ(outcome.result.text, " \n");
  EXPECT_TRUE(outcome.definites.empty());
  // Empty audio is still uploaded, as a bare header.
  EXPECT_EQ(parse_multipart(server.requests().at(0)).at(2).data.size(), 44u);
}

// The closed channels are checked inside run, before it throws the error on, so each call below
// covers them too.
TEST_F(OpenAiAsrTest, FailuresReleaseTheSenders) {
  FakeHttpServer server;
  // Longer than the message may quote: of these 400 bytes the error shows 300 and an ellipsis.
  server.enqueue(reply(401, std::string(400, 'k')));
  server.enqueue(HttpReply::json(200, R"({"language":"en"})"));
  server.enqueue(HttpReply::json(200, R"({"text":"a","text":"b"})"));
  server.enqueue(HttpReply::json(200, R"({"text":7})"));
  auto client = asr(server);

  auto e = error_of([&] { run(client, {{0.0F}}, std::nullopt); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), OvError::Kind::OpenAiApi);
  EXPECT_EQ(e->display(), "openai api error: transcribe 401 Unauthorized: " + std::string(300, 'k') + "…");

  // The expected texts stand in the order of the three queued bodies. Their status is 200, so the
  // failure lies in reading the body and has another kind than the 401.
  for (const std::string expected : {"missing field `text`", "duplicate field `text`", "invalid type: integer `7`"}) {
    e = error_of([&] { run(client, {{0.0F}}, std::nullopt); });
    ASSERT_TRUE(e) << expected;
    EXPECT_EQ(e->kind(), OvError::Kind::Http);
    EXPECT_THAT(e->display(), testing::HasSubstr(expected));
  }
}

TEST(WavEncoding, HeaderAndSampleConversion) {
  const auto wav = encode_wav16({1.5F, -1.5F, 0.5F, -0.5F, 0.0F});
  ASSERT_EQ(wav.size(), 44u + 10u);
  const auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, wav.data() + at, 4);
    return v;
  };
  const auto u16 = [&](std::size_t at) {
    std::uint16_t v = 0;
    std::memcpy(&v, wav.data() + at, 2);
    return v;
  };
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size leaves out the first 8 bytes: 54 - 8 = 46.
  EXPECT_EQ(u32(4), 46u);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(u16(20), 1u);
  EXPECT_EQ(u16(22), 1u);
  EXPECT_EQ(u32(24), 16000u);
  // Bytes per second: 16000 samples of 2 bytes on one channel.
  EXPECT_EQ(u32(28), 32000u);
  EXPECT_EQ(u16(32), 2u);
  EXPECT_EQ(u16(34), 16u);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(u32(40), 10u);
  // Input is limited to ±1 before scaling by 32767, so -32768 does not appear. Halves are cut
  // toward zero: 0.5 × 32767 = 16383.5 gives 16383, and its negative -16383.
  const std::vector<std::int16_t> expected{32767, -32767, 16383, -16383, 0};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(static_cast<std::int16_t>(u16(44 + 2 * i)), expected[i]);
}

}  // namespace
