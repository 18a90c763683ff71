/*
 * Decodes a 16-bit PCM WAV image held in memory into float samples, and applies this to the
 * built-in phrase. The parser walks the chunks in file order, needs the format chunk before the
 * data chunk and returns at the first data chunk. Channel count and sample rate are not read, so a
 * caller has to know them.
 */
#include "pipeline/s2s/test_phrase.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "error/ov_error.hpp"

namespace pipeline::s2s {

// Generated at build time from the spoken phrase.
extern const std::span<const unsigned char> kTestPhraseWav;

namespace {

// Reads little-endian without a bounds check; the caller must ensure that four bytes are there.
std::uint32_t u32_at(std::span<const unsigned char> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::uint16_t u16_at(std::span<const unsigned char> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

bool tag_at(std::span<const unsigned char> b, std::size_t at, const char* tag) {
  return std::memcmp(b.data() + at, tag, 4) == 0;
}

}  // namespace

std::vector<float> read_wav_pcm16(std::span<const unsigned char> bytes) {
  if (bytes.size() < 12 || !tag_at(bytes, 0, "RIFF")) throw OvError::other("no RIFF tag found");
  if (!tag_at(bytes, 8, "WAVE")) throw OvError::other("no WAVE tag found");
  bool have_format = false;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::uint32_t size = u32_at(bytes, at + 4);
    const std::size_t body = at + 8;
    const std::size_t available = bytes.size() - body;
    if (tag_at(bytes, at, "fmt ")) {
      // Tests the declared size and the bytes present, because the reads below reach up to body +
      // 15.
      if (size < 16 || available < 16) throw OvError::other("invalid fmt chunk size");
      const std::uint16_t format = u16_at(bytes, body);
      const std::uint16_t bits = u16_at(bytes, body + 14);
      if (format != 1 && format != 0xFFFE) throw OvError::other("unsupported format tag " + std::to_string(format));
      if (bits != 16) throw OvError::other("unsupported bits per sample " + std::to_string(bits));
      have_format = true;
    } else if (tag_at(bytes, at, "data")) {
      if (!have_format) throw OvError::other("missing fmt chunk");
      // A declared size beyond the end of the buffer is cut to what is there.
      const std::size_t length = std::min<std::size_t>(size, available);
      std::vector<float> samples;
      samples.reserve(length / 2);
      // An odd last byte is dropped, so 7 bytes give 3 samples. The division maps -32768 to -1.0
      // and keeps 32767 just below 1.0.
      for (std::size_t i = 0; i + 1 < length; i += 2) {
        samples.push_back(static_cast<float>(static_cast<std::int16_t>(u16_at(bytes, body + i))) / 32768.0f);
      }
      return samples;
    }
    // Chunks are padded to an even length.
    const std::uint64_t next = static_cast<std::uint64_t>(body) + size + (size & 1);
    if (next > bytes.size()) break;
    at = static_cast<std::size_t>(next);
  }
  throw OvError::other(have_format ? "missing data chunk" : "missing fmt chunk");
}

std::vector<float> test_phrase_samples() {
  try {
    return read_wav_pcm16(kTestPhraseWav);
  } catch (const OvError& e) {
    throw OvError::other(std::string("embedded wav: ") + e.what());
  }
}

}  // namespace pipeline::s2s
