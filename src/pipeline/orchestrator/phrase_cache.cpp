#include "pipeline/orchestrator/phrase_cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "diagnostics/log.hpp"
#include "error/ov_error.hpp"
#include "pipeline/orchestrator/audio_cache.hpp"
#include "pipeline/resample/resample.hpp"
#include "text/uuid.hpp"

namespace pipeline::orchestrator {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() noexcept {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m, int c) noexcept {
    v3 ^= m;
    for (int i = 0; i < c; ++i) round();
    v0 ^= m;
  }
};

std::uint64_t le64(const unsigned char* p, std::size_t n) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

std::uint32_t le32(const unsigned char* p) noexcept { return static_cast<std::uint32_t>(le64(p, 4)); }
std::uint16_t le16(const unsigned char* p) noexcept { return static_cast<std::uint16_t>(le64(p, 2)); }

// The samples and rate of a 16-bit PCM WAV file; throws std::runtime_error with the reason when
// the file cannot be read as one. A data chunk cut short yields the whole samples it holds.
std::pair<std::vector<float>, std::uint32_t> read_wav16(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::error_code(errno, std::generic_category()).message());
  const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw std::runtime_error("read failed");

  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    throw std::runtime_error("not a RIFF WAVE file");
  std::optional<std::uint32_t> rate;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const unsigned char* head = bytes.data() + at;
    const std::uint64_t size = le32(head + 4);
    const std::size_t body = at + 8;
    if (std::memcmp(head, "fmt ", 4) == 0) {
      if (size < 16 || body + 16 > bytes.size()) throw std::runtime_error("truncated fmt chunk");
      const std::uint16_t format = le16(bytes.data() + body);
      const std::uint16_t bits = le16(bytes.data() + body + 14);
      // 0xFFFE: the extensible header some writers use for the same integer PCM.
      if ((format != 1 && format != 0xFFFE) || bits != 16)
        throw std::runtime_error(fmt::format("unsupported sample format {} with {} bits", format, bits));
      rate = le32(bytes.data() + body + 4);
    } else if (std::memcmp(head, "data", 4) == 0) {
      if (!rate) throw std::runtime_error("data chunk before the fmt chunk");
      const std::size_t available = std::min<std::uint64_t>(size, bytes.size() - body);
      std::vector<float> samples;
      samples.reserve(available / 2);
      for (std::size_t i = 0; i + 1 < available; i += 2) {
        samples.push_back(static_cast<float>(static_cast<std::int16_t>(le16(bytes.data() + body + i))) / 32768.0f);
      }
      return {std::move(samples), *rate};
    }
    at = body + size + (size & 1);
  }
  throw std::runtime_error("no data chunk");
}

// A hit, or none for a miss. A damaged file is a miss too: the fresh synthesis replaces it,
// where keeping it would fail the phrase until someone found and deleted the file.
std::optional<PhraseAudio> read_cached(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  try {
    auto [samples, rate] = read_wav16(path);
    if (samples.empty()) return std::nullopt;
    return PhraseAudio{std::move(samples), rate, path};
  } catch (const std::exception& e) {
    diagnostics::warn("pipeline", "phrase cache {}: {}", path.string(), e.what());
    return std::nullopt;
  }
}

void store(const fs::path& path, const std::vector<float>& samples, std::uint32_t rate) {
  // A name of its own per store, so concurrent stores of one phrase never share a temporary.
  const fs::path temp = fs::path(path).replace_extension(text::new_uuid() + ".tmp");
  write_wav_pcm16(temp, samples, rate);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const auto error = std::error_code(errno, std::generic_category()).message();
    ::unlink(temp.c_str());
    throw OvError::other(fmt::format("phrase cache {}: {}", path.string(), error));
  }
}

}  // namespace

std::uint64_t siphash(std::span<const unsigned char> data, std::uint64_t k0, std::uint64_t k1, int c, int d) noexcept {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(le64(data.data() + i, 8), c);
  const std::uint64_t last =
      (static_cast<std::uint64_t>(data.size() & 0xff) << 56) | le64(data.data() + whole, data.size() - whole);
  s.compress(last, c);
  s.v2 ^= 0xff;
  for (int i = 0; i < d; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t phrase_cache_key(std::string_view voice, std::string_view text) noexcept {
  std::vector<unsigned char> bytes;
  bytes.reserve(voice.size() + text.size() + 2);
  bytes.insert(bytes.end(), voice.begin(), voice.end());
  bytes.push_back(0xFF);
  bytes.insert(bytes.end(), text.begin(), text.end());
  bytes.push_back(0xFF);
  return siphash(bytes, 0, 0, 1, 3);
}

fs::path phrase_cache_dir() {
  auto dir = audio_cache_dir() / "phrases";
  // Private like the audio cache: another user must not read, or plant, what is spoken for us.
  (void)::mkdir(dir.c_str(), 0700);
  return dir;
}

rt::Task<PhraseAudio> phrase_audio(PhraseTts tts, std::string text) {
  // The blocking jobs are named and moved in: g++ 12 destroys a closure temporary written inside a
  // co_await expression twice.
  const auto key = phrase_cache_key(tts.voice, text);
  auto locate = [key] { return phrase_cache_dir() / fmt::format("{:016x}.wav", key); };
  const fs::path path = co_await rt::spawn_blocking(std::move(locate));

  auto lookup = [path] { return read_cached(path); };
  std::optional<PhraseAudio> hit = co_await rt::spawn_blocking(std::move(lookup));
  if (hit) co_return std::move(*hit);

  auto stream = co_await tts.tts->synthesize(text, tts.voice, 1.0f);
  std::vector<float> samples;
  std::uint32_t rate = 0;
  while (auto item = co_await stream.recv()) {
    if (auto* error = std::get_if<OvError>(&*item)) throw *error;
    auto& chunk = std::get<provider::TtsChunk>(*item);
    if (chunk.samples.empty()) continue;
    if (samples.empty() && rate == 0) rate = chunk.sample_rate;
    // Samples of another rate appended as they are would play, and stay cached, at the wrong speed.
    if (chunk.sample_rate != rate) {
      auto converted = resample::resample_mono(chunk.samples, chunk.sample_rate, rate);
      samples.insert(samples.end(), converted.begin(), converted.end());
    } else {
      samples.insert(samples.end(), chunk.samples.begin(), chunk.samples.end());
    }
  }
  if (samples.empty() || rate == 0) throw OvError::other(fmt::format("synthesis returned no audio for {}", text));

  auto save = [path, rate, samples = std::move(samples)]() mutable {
    store(path, samples, rate);
    return std::move(samples);
  };
  samples = co_await rt::spawn_blocking(std::move(save));
  co_return PhraseAudio{std::move(samples), rate, path};
}

rt::Task<void> warm_up_phrases(std::vector<std::pair<std::string, std::string>> phrases, PhraseTts tts) {
  for (auto& [label, text] : phrases) {
    try {
      (void)co_await phrase_audio(tts, text);
    } catch (const std::exception& e) {
      if (rt::is_cancellation(std::current_exception())) throw;
      diagnostics::warn("pipeline", "quick phrase not prepared: {}", e.what());
    }
  }
}

void spawn_phrase_warm_up(std::vector<std::pair<std::string, std::string>> phrases, PhraseTts tts) {
  rt::spawn_detached(warm_up_phrases(std::move(phrases), std::move(tts)));
}

}  // namespace pipeline::orchestrator
