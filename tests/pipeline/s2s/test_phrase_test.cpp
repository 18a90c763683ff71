/*
 * Checks the embedded test phrase against a separate decoding of the same recording by sox, and
 * read_wav_pcm16 against WAV bytes put together by hand. wav() builds those bytes from a list of
 * chunks, so a test can reorder, leave out or damage one and then look for the samples or the
 * exact error text.
 */
#include "pipeline/s2s/test_phrase.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "error/ov_error.hpp"

namespace {

using pipeline::s2s::read_wav_pcm16;

// The embedded file decoded by sox, as raw signed 16-bit samples.
std::vector<std::int16_t> decode_with_sox(const char* file) {
  // -L asks for little-endian samples, which are read straight into int16_t and so match a
  // little-endian host. If sox cannot run, the result is empty and the size check in the test
  // fails.
  std::string cmd = std::string("sox '") + file + "' -t raw -e signed-integer -b 16 -L -";
  std::vector<std::int16_t> out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::int16_t buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, sizeof buf[0], 4096, p)) > 0) out.insert(out.end(), buf, buf + n);
    ::pclose(p);
  }
  return out;
}

TEST(TestPhrase, IsTheShippedRecordingAsFloats) {
  const auto samples = pipeline::s2s::test_phrase_samples();
  const auto reference = decode_with_sox(OV_TEST_PHRASE_WAV);
  ASSERT_GT(reference.size(), 16000u * 2);  // a few seconds of speech
  ASSERT_EQ(samples.size(), reference.size());
  bool all_in_range = true;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Exact comparison works here: a 16-bit value divided by a power of two is not rounded in a
    // float.
    if (samples[i] != static_cast<float>(reference[i]) / 32768.0f) {
      FAIL() << "sample " << i << " differs";
    }
    all_in_range = all_in_range && samples[i] >= -1.0f && samples[i] <= 1.0f;
  }
  EXPECT_TRUE(all_in_range);
  EXPECT_EQ(pipeline::s2s::test_phrase_samples(), samples);
}

std::vector<unsigned char> wav(std::vector<std::pair<std::string, std::vector<unsigned char>>> chunks,
                               const char* riff = "RIFF", const char* wave = "WAVE") {
  std::vector<unsigned char> out(riff, riff + 4);
  // The RIFF size stays 0, so read_wav_pcm16 has to find its chunks without it.
  out.insert(out.end(), {0, 0, 0, 0});
  out.insert(out.end(), wave, wave + 4);
  for (auto& [id, body] : chunks) {
    out.insert(out.end(), id.begin(), id.end());
    const auto n = static_cast<std::uint32_t>(body.size());
    // The size is written in its low two bytes, so a body must stay below 65536 bytes.
    out.insert(out.end(), {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8), 0, 0});
    out.insert(out.end(), body.begin(), body.end());
    // The pad byte is not counted in the size, and the reader has to step over it to find the next
    // chunk.
    if (body.size() % 2 == 1) out.push_back(0);
  }
  return out;
}

const std::vector<unsigned char> kFmt16 = {1, 0, 1, 0, 0x80, 0x3e, 0, 0, 0, 0x7d, 0, 0, 2, 0, 16, 0};

TEST(ReadWav, SkipsOtherChunksAndReadsWholeSamples) {
  // A filler chunk of odd length (padded), then three samples and a stray byte.
  auto bytes =
      wav({{"FLLR", {1, 2, 3}}, {"fmt ", kFmt16}, {"LIST", {}}, {"data", {0x00, 0x80, 0xff, 0x7f, 0x01, 0x00, 0x05}}});
  EXPECT_EQ(read_wav_pcm16(bytes), (std::vector<float>{-1.0f, 32767.0f / 32768.0f, 1.0f / 32768.0f}));

  auto truncated = wav({{"fmt ", kFmt16}, {"data", {0x10, 0x00, 0x20, 0x00}}});
  // The 12-byte header and the fmt chunk of 8 + 16 bytes come first, so the data chunk starts at
  // 36 and its size at 40. Reading has to stop at the 4 bytes present, which make 2 samples.
  truncated[40] = 200;  // the data chunk's size: far more than there is
  EXPECT_EQ(read_wav_pcm16(truncated).size(), 2u);
}

TEST(ReadWav, RejectsWhatIsNotA16BitPcmWav) {
  auto eight_bit = kFmt16;
  eight_bit[14] = 8;
  const struct {
    const char* name;
    std::vector<unsigned char> bytes;
    const char* error;
  } cases[] = {
      {"too short", {'R', 'I', 'F', 'F'}, "no RIFF tag found"},
      {"not RIFF", wav({{"fmt ", kFmt16}}, "RIFX"), "no RIFF tag found"},
      {"not WAVE", wav({{"fmt ", kFmt16}}, "RIFF", "AVI "), "no WAVE tag found"},
      {"data before fmt", wav({{"data", {0, 0}}, {"fmt ", kFmt16}}), "missing fmt chunk"},
      {"no data", wav({{"fmt ", kFmt16}}), "missing data chunk"},
      {"8-bit", wav({{"fmt ", eight_bit}, {"data", {0, 0}}}), "unsupported bits per sample 8"},
      {"short fmt", wav({{"fmt ", {1, 0}}, {"data", {0, 0}}}), "invalid fmt chunk size"},
  };
  for (const auto& c : cases) {
    try {
      read_wav_pcm16(c.bytes);
      // This records the failure and goes on, so the remaining cases still run.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const OvError& e) {
      EXPECT_STREQ(e.what(), c.error) << c.name;
    }
  }
}

}  // namespace
