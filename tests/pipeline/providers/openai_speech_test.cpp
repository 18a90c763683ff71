/*
 * The tests run an OpenAI speech client against a local fake HTTP server whose replies are queued
 * beforehand, one for each request the client is meant to send. Replies that should decode carry a
 * real MP3 tone built in memory, and the resulting stream is drained into chunks and an error
 * count. The checks then look at two sides: the requests the server recorded, and the sample rate,
 * length and loudness of the decoded audio. The server address goes into an environment variable
 * before the client is built, so a server must exist before its client.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <nlohmann/json.hpp>

#include "pipeline/providers/openai.hpp"
#include "rt/task.hpp"
#include "pipeline/providers/client_test_support.hpp"
#include "support/fake_http_server.hpp"

namespace {

using namespace test_support;
using pipeline::provider::TtsChunk;
using pipeline::providers::openai::OpenAiClient;
using pipeline::providers::openai::OpenAiTts;
using testing::HasSubstr;
using testing::StartsWith;

// An MP3 of a 440 Hz tone, written by libsndfile into memory. With two channels the right one is
// the left one inverted, so a correct down-mix is silence.
std::string make_mp3(int channels, int rate, float amplitude) {
  // libsndfile passes this object back to the callbacks as their user pointer, since lambdas used
  // as C function pointers cannot capture. It lives on this stack frame, so the file has to be
  // closed before the function returns.
  struct Sink {
    std::string data;
    sf_count_t pos = 0;
  } sink;
  SF_VIRTUAL_IO io{};
  io.get_filelen = [](void* u) -> sf_count_t { return static_cast<sf_count_t>(static_cast<Sink*>(u)->data.size()); };
  io.seek = [](sf_count_t off, int whence, void* u) -> sf_count_t {
    auto* s = static_cast<Sink*>(u);
    s->pos = whence == SEEK_SET   ? off
             : whence == SEEK_CUR ? s->pos + off
                                  : static_cast<sf_count_t>(s->data.size()) + off;
    return s->pos;
  };
  io.read = [](void* ptr, sf_count_t n, void* u) -> sf_count_t {
    auto* s = static_cast<Sink*>(u);
    // A position past the end gives a negative difference, raised to 0 here so that the read
    // returns no bytes instead of copying from outside the buffer.
    const auto avail = std::max<sf_count_t>(0, static_cast<sf_count_t>(s->data.size()) - s->pos);
    n = std::min(n, avail);
    std::memcpy(ptr, s->data.data() + s->pos, static_cast<std::size_t>(n));
    s->pos += n;
    return n;
  };
  io.write = [](const void* ptr, sf_count_t n, void* u) -> sf_count_t {
    auto* s = static_cast<Sink*>(u);
    const auto end = static_cast<std::size_t>(s->pos + n);
    // The buffer grows but never shrinks, so seeking back to overwrite earlier bytes keeps the
    // tail: with 100 bytes held, writing 4 at position 10 ends at 14 and leaves the size at 100.
    if (s->data.size() < end) s->data.resize(end);
    std::memcpy(s->data.data() + s->pos, ptr, static_cast<std::size_t>(n));
    s->pos += n;
    return n;
  };
  io.tell = [](void* u) -> sf_count_t { return static_cast<Sink*>(u)->pos; };

  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
  SNDFILE* file = sf_open_virtual(&io, SFM_WRITE, &info, &sink);
  // No handle exists after a failed open, so the null argument asks the library for the error of
  // that open.
  if (!file) throw std::runtime_error(std::string("mp3 fixture: ") + sf_strerror(nullptr));
  std::vector<float> frames;
  // Half a second of tone: 12000 frames at 24000 Hz, 11025 at 22050 Hz.
  for (int i = 0; i < rate / 2; ++i) {
    const float v = amplitude * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / rate));
    frames.push_back(v);
    if (channels == 2) frames.push_back(-v);
  }
  // The count is in frames, not floats: the stereo fixture at 22050 Hz holds 22050 interleaved
  // floats, which make 11025 frames.
  sf_writef_float(file, frames.data(), static_cast<sf_count_t>(frames.size() / channels));
  // Closing flushes what the encoder still holds, so the bytes are complete only after this call.
  sf_close(file);
  return sink.data;
}

// Root mean square of the middle half, away from the encoder's onset and tail.
float rms(const std::vector<float>& samples) {
  const auto from = samples.size() / 4;
  const auto to = samples.size() * 3 / 4;
  double sum = 0;
  for (auto i = from; i < to; ++i) sum += double(samples[i]) * samples[i];
  // With no sample or just one, both bounds are 0 and the result is 0 instead of a division by
  // zero.
  return to > from ? static_cast<float>(std::sqrt(sum / double(to - from))) : 0.0F;
}

// Runs synthesize and drains the stream: the chunks it held and whether it ended after them.
struct Drained {
  std::vector<TtsChunk> chunks;
  // Counts stream items that hold something other than a chunk; a failure that is thrown leaves
  // drain as an exception and is not counted.
  std::size_t errors = 0;
};
// The parameters are taken by value because a coroutine keeps such copies in its frame; references
// could dangle once it suspends.
rt::Task<Drained> drain(std::shared_ptr<OpenAiTts> tts, std::string text, float speed) {
  auto stream = co_await tts->synthesize(std::move(text), "alloy", speed);
  Drained out;
  for (;;) {
    auto item = co_await stream.recv();
    if (!item) break;
    if (auto* chunk = std::get_if<TtsChunk>(&*item)) {
      out.chunks.push_back(std::move(*chunk));
    } else {
      ++out.errors;
    }
  }
  co_return out;
}

class OpenAiTtsTest : public testing::Test {
 protected:
  // The variable belongs to the whole process and is overwritten on each call, so a test gets its
  // client from here after starting its own server.
  std::shared_ptr<OpenAiTts> tts(FakeHttpServer& server) {
    ::setenv("OV_OPENAI_API_BASE", server.url("/v1").c_str(), 1);
    return std::make_shared<OpenAiTts>(std::make_shared<OpenAiClient>("sk-test"));
  }
};

TEST_F(OpenAiTtsTest, RequestShapeAndClampedSpeed) {
  const auto mp3 = make_mp3(1, 24000, 0.5F);
  FakeHttpServer server;
  // Speeds are held to 0.25 up to 4.0. The 1.3 case guards the number's form: widened to double,
  // 1.3F would print as 1.2999999523162842.
  const std::vector<std::pair<float, std::string>> speeds{{0.1F, "0.25"}, {6.0F, "4.0"}, {1.0F, "1.0"}, {1.3F, "1.3"}};
  for (std::size_t i = 0; i < speeds.size(); ++i) server.enqueue(reply(200, mp3));
  auto client = tts(server);
  for (const auto& [speed, written] : speeds) {
    const auto drained = rt::block_on(drain(client, "Hallo zusammen", speed));
    ASSERT_EQ(drained.chunks.size(), 1u);
    EXPECT_EQ(drained.errors, 0u);
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), speeds.size());
  for (std::size_t i = 0; i < speeds.size(); ++i) {
    const auto& seen = requests[i];
    EXPECT_EQ(seen.target, "/v1/audio/speech");
    EXPECT_EQ(seen.headers.at("authorization"), "Bearer sk-test");
    EXPECT_EQ(seen.headers.at("content-type"), "application/json");
    const auto body = nlohmann::ordered_json::parse(seen.body);
    std::vector<std::string> keys;
    // ordered_json keeps the keys as they were sent; the plain json type would sort them and hide
    // a changed order.
    for (const auto& item : body.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "voice", "input", "response_format", "speed"}));
    EXPECT_EQ(body["model"], "gpt-4o-mini-tts");
    EXPECT_EQ(body["voice"], "alloy");
    EXPECT_EQ(body["input"], "Hallo zusammen");
    EXPECT_EQ(body["response_format"], "mp3");
    EXPECT_EQ(body["speed"].dump(), speeds[i].second);
  }
}

TEST_F(OpenAiTtsTest, DecodesMonoAndDownmixesStereo) {
  FakeHttpServer server;
  server.enqueue(reply(200, make_mp3(1, 24000, 0.5F)));
  server.enqueue(reply(200, make_mp3(2, 22050, 0.5F)));
  auto client = tts(server);

  const auto mono = rt::block_on(drain(client, "mono", 1.0F));
  ASSERT_EQ(mono.chunks.size(), 1u);
  EXPECT_EQ(mono.chunks[0].sample_rate, 24000u);
  // A lower bound, because MP3 encoding adds padding and the decoded tone may be longer than its
  // 12000 source samples.
  EXPECT_GE(mono.chunks[0].samples.size(), 12000u);
  // A sine's root mean square is its amplitude over √2, here about 0.354; the tolerance leaves
  // room for lossy coding.
  EXPECT_NEAR(rms(mono.chunks[0].samples), 0.5F / std::sqrt(2.0F), 0.02F);

  const auto stereo = rt::block_on(drain(client, "stereo", 1.0F));
  ASSERT_EQ(stereo.chunks.size(), 1u);
  EXPECT_EQ(stereo.chunks[0].sample_rate, 22050u);
  EXPECT_GE(stereo.chunks[0].samples.size(), 11025u);
  // Taking one channel instead of the mean of both would give about 0.354 here.
  EXPECT_LT(rms(stereo.chunks[0].samples), 0.01F);
}

TEST_F(OpenAiTtsTest, FailuresFailTheCall) {
  FakeHttpServer server;
  server.enqueue(reply(429, R"({"error":"slow down"})"));
  server.enqueue(HttpReply::json(200, R"({"error":null,"note":"this is not audio"})"));
  auto client = tts(server);

  // An error delivered as a stream item would merely raise drain's counter, so a caught error
  // shows that the failure was thrown.
  auto e = error_of([&] { rt::block_on(drain(client, "hi", 1.0F)); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), OvError::Kind::OpenAiApi);
  EXPECT_EQ(e->display(), R"(openai api error: synthesize 429 Too Many Requests: {"error":"slow down"})");

  e = error_of([&] { rt::block_on(drain(client, "hi", 1.0F)); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), OvError::Kind::DecoderFailed);
  EXPECT_THAT(e->display(), StartsWith("decoder error: mp3 probe: "));

  // A blank text asks for nothing and fails on the empty audio.
  e = error_of([&] { rt::block_on(drain(client, "   ", 1.0F)); });
  ASSERT_TRUE(e);
  EXPECT_THAT(e->display(), StartsWith("decoder error: mp3 probe: "));
  // Three calls but two requests: the blank text never reached the server, which had no third
  // reply queued.
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
