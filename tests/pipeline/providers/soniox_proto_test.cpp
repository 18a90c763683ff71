/*
 * The tests cover the Soniox message format without a connection: the opening JSON message, the
 * packing of float samples into 16-bit frames, and the strict reading of replies. Samples are
 * appended to a byte buffer owned by the caller, and full frames are taken off its front until too
 * few bytes remain. Replies become a struct of tokens and optional status fields, or an exception.
 */
#include "pipeline/providers/soniox_proto.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "text/json_strict.hpp"

namespace pipeline::providers::soniox {
namespace {

// The whole text is compared, so key order counts. The hint " en" keeps its leading space:
// blankness decides whether it is sent, but the value is not trimmed.
TEST(SonioxFirstMessage, KeysInByteOrderAndHintsOnlyForAGivenLanguage) {
  EXPECT_EQ(first_message("k-1", " en", "zh"),
            R"({"api_key":"k-1","audio_format":"pcm_s16le","enable_endpoint_detection":true,)"
            R"("language_hints":[" en"],"model":"stt-rt-v5","num_channels":1,"sample_rate":16000,)"
            R"("translation":{"target_language":"zh","type":"one_way"}})");
  for (const char* blank : {"", "  \t"}) {
    const auto message = first_message("k", blank, "zh");
    EXPECT_EQ(message.find("language_hints"), std::string::npos) << blank;
  }
}

TEST(SonioxAudio, SamplesAreLimitedScaledAndTruncated) {
  // 0.99999 × 32767 is about 32766.67, so 32766 shows truncation where rounding would give 32767.
  // NaN has no integer value and is mapped to 0.
  const std::pair<float, std::int16_t> cases[] = {
      {1.5f, 32767}, {-1.5f, -32767}, {0.99999f, 32766}, {std::numeric_limits<float>::quiet_NaN(), 0}, {0.f, 0}};
  for (const auto& [in, out] : cases) {
    std::string buffer;
    const float sample[] = {in};
    append_pcm16(buffer, sample);
    ASSERT_EQ(buffer.size(), 2u);
    // The low byte comes first; building the value by shifts makes the check independent of the
    // host's byte order.
    const auto value =
        static_cast<std::int16_t>(static_cast<std::uint8_t>(buffer[0]) | (static_cast<std::uint8_t>(buffer[1]) << 8));
    EXPECT_EQ(value, out) << in;
  }
}

TEST(SonioxAudio, FramesAreCutAtExactly3200Bytes) {
  struct Case {
    std::vector<std::size_t> chunks;  // samples per appended chunk
    std::size_t frames;
    std::size_t left;  // bytes waiting for the next frame
  };
  // A frame holds 1600 samples. 1000 samples leave 2000 bytes waiting and 600 more fill the frame;
  // 1700 make 3400 bytes, one frame and 200 left.
  const Case cases[] = {{{1000, 600}, 1, 0}, {{1700}, 1, 200}, {{1599}, 0, 3198}, {{3200}, 2, 0}};
  for (const auto& c : cases) {
    std::string buffer;
    std::size_t frames = 0;
    for (auto n : c.chunks) {
      append_pcm16(buffer, std::vector<float>(n, 0.25f));
      // A loop and not a single take, because one chunk can fill several frames, as 3200 samples
      // do.
      while (auto frame = take_frame(buffer)) {
        EXPECT_EQ(frame->size(), kFrameBytes);
        ++frames;
      }
    }
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(buffer.size(), c.left);
  }
}

TEST(SonioxResponse, ReadsTokensAndTheirKinds) {
  const auto r =
      decode_response(R"({"tokens":[{"text":"Hi","is_final":true,"start_ms":10,"confidence":0.9},)"
                      R"({"text":"你好","translation_status":"translation"},{"text":"<end>","is_final":true},)"
                      R"({"text":"x","translation_status":"original"}],"final_audio_proc_ms":5})");
  ASSERT_EQ(r.tokens.size(), 4u);
  // Fields the reader does not need, such as start_ms and confidence, are skipped without error.
  EXPECT_EQ(r.tokens[0], (SonioxToken{"Hi", true, std::nullopt}));
  EXPECT_FALSE(r.tokens[0].is_translation());
  EXPECT_TRUE(r.tokens[1].is_translation());
  EXPECT_FALSE(r.tokens[1].is_final);
  EXPECT_TRUE(r.tokens[2].is_end_marker());
  EXPECT_FALSE(r.tokens[3].is_translation());
  EXPECT_FALSE(r.finished);
  // A missing field stays empty, which differs from a field that was sent.
  EXPECT_FALSE(r.error_code);

  const auto e = decode_response(R"({"error_code":401,"error_message":"bad key","finished":true})");
  EXPECT_TRUE(e.tokens.empty());
  EXPECT_EQ(e.error_code, 401);
  EXPECT_EQ(e.error_message, "bad key");
  EXPECT_EQ(e.finished, true);
  EXPECT_TRUE(decode_response("{}").tokens.empty());
}

TEST(SonioxResponse, RefusesRepeatedKeysAndWrongTypes) {
  // Values are not converted: 1 is no boolean, "401" no number and 1.5 no integer. A repeated key
  // is refused even inside a token.
  for (const char* bad :
       {R"({"finished":true,"finished":false})", R"({"tokens":[{"text":"a","text":"b"}]})", R"({"error_code":"401"})",
        R"({"tokens":{}})", R"({"tokens":[{"is_final":1}]})", "[]", R"({"error_code":1.5})"}) {
    EXPECT_THROW(decode_response(bad), text::json_strict::Error) << bad;
  }
}

}  // namespace
}  // namespace pipeline::providers::soniox
