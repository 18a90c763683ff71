/*
 * Phrase audio is looked up by a hash of voice and text, read from a WAV file on a hit, and
 * synthesised and stored on a miss. The fixture gives each test its own runtime directory, and
 * file_for() works out where a phrase should be stored, so tests can plant a file beforehand or
 * inspect it afterwards. The number of calls to the fake voice tells a hit from a miss. Directory
 * listings show that failures and races leave neither partial nor temporary files behind.
 */
#include "pipeline/orchestrator/phrase_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "diagnostics/capture_log.hpp"
#include "error/ov_error.hpp"
#include "support/providers/fake_providers.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace orc = pipeline::orchestrator;
namespace provider = pipeline::provider;
using test_support::FakeTts;

// A file that cannot be opened gives an empty vector, not an error.
std::vector<unsigned char> bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads four bytes, lowest first: C0 5D 00 00 is 24000. The last one is widened before the shift,
// since a byte of 80 or more moved up by 24 would overflow a signed int. The caller makes sure
// that at + 3 is within the data.
std::uint32_t u32_at(const std::vector<unsigned char>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// A 16-bit mono WAV file as another writer would leave it.
void write_raw_wav(const fs::path& p, std::uint32_t rate, const std::vector<std::int16_t>& samples) {
  std::vector<unsigned char> b;
  // Writes the lowest n bytes of v, lowest first, as WAV requires: put(24000, 4) gives C0 5D 00
  // 00.
  auto put = [&](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  auto tag = [&](const char* t) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(t[i]));
  };
  tag("RIFF");
  // The RIFF size leaves out its own first 8 bytes: the other 36 header bytes plus the data, so 42
  // for three samples.
  put(36 + 2 * samples.size(), 4);
  tag("WAVE");
  tag("fmt ");
  put(16, 4);
  // Format 1 is plain PCM, and the next field is the channel count. With one channel of 2 bytes,
  // the byte rate below is twice the sample rate and a frame takes 2 bytes.
  put(1, 2);
  put(1, 2);
  put(rate, 4);
  put(rate * 2, 4);
  put(2, 2);
  put(16, 2);
  tag("data");
  put(2 * samples.size(), 4);
  // Made unsigned at 16 bits first, so -32768 is written as 00 80.
  for (auto s : samples) put(static_cast<std::uint16_t>(s), 2);
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

std::vector<provider::TtsItem> chunks(std::vector<provider::TtsChunk> list) {
  std::vector<provider::TtsItem> items;
  for (auto& c : list) items.emplace_back(std::move(c));
  return items;
}

struct PhraseCache : ::testing::Test {
  test_support::TempDir temp{"ov-phrases"};
  std::shared_ptr<FakeTts> tts = std::make_shared<FakeTts>();
  // Shares the fake with the fixture, so its calls can be counted. It has to be declared after
  // tts, from which it is initialised.
  orc::PhraseTts synth{"alloy", tts};

  void SetUp() override { ::setenv("XDG_RUNTIME_DIR", temp.path().c_str(), 1); }

  // The name is the key as 16 hex digits with leading zeros, computed from the exact text without
  // trimming.
  fs::path file_for(const std::string& text) const {
    return orc::phrase_cache_dir() / fmt::format("{:016x}.wav", orc::phrase_cache_key(synth.voice, text));
  }
  // Lists everything in the directory, so a leftover temporary shows up as an extra name. The
  // listing throws if the directory does not exist.
  std::set<std::string> cache_entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(orc::phrase_cache_dir())) names.insert(e.path().filename().string());
    return names;
  }
  // Blocks until the audio is ready, and an error in the lookup is thrown here.
  orc::PhraseAudio get(const std::string& text) { return rt::block_on(orc::phrase_audio(synth, text)); }
};

TEST(PhraseKey, SipHashMatchesTheReferenceVectors) {
  // SipHash-2-4 with the key 00 01 .. 0f over the messages 00 01 .. (n-1).
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  std::vector<unsigned char> msg;
  for (unsigned char i = 0; i < 15; ++i) msg.push_back(i);
  // The lengths cover the borders of the 8-byte blocks: no input, a short tail, exactly one block,
  // and one block with the longest tail of 7 bytes.
  EXPECT_EQ(orc::siphash({msg.data(), 0}, k0, k1, 2, 4), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(orc::siphash({msg.data(), 1}, k0, k1, 2, 4), 0x74f839c593dc67fdULL);
  EXPECT_EQ(orc::siphash({msg.data(), 8}, k0, k1, 2, 4), 0x93f5f5799a932462ULL);
  EXPECT_EQ(orc::siphash({msg.data(), 15}, k0, k1, 2, 4), 0xa129ca6149be45e5ULL);
}

TEST(PhraseKey, VoiceAndExactTextMakeTheKey) {
  const auto base = orc::phrase_cache_key("alloy", "Thanks");
  EXPECT_NE(base, orc::phrase_cache_key("zh_female_vv_uranus_bigtts", "Thanks"));
  // Surrounding blanks count, so a caller who wants them ignored must trim the text first.
  EXPECT_NE(base, orc::phrase_cache_key("alloy", " Thanks "));
  // The separators keep where the voice ends apart from where the text begins.
  EXPECT_NE(orc::phrase_cache_key("ab", "c"), orc::phrase_cache_key("a", "bc"));
  EXPECT_EQ(base, orc::phrase_cache_key("alloy", "Thanks"));
}

TEST_F(PhraseCache, AHitReadsTheFileAtItsRateWithoutSynthesis) {
  write_raw_wav(file_for("Hello"), 24000, {16384, -32768, 0});
  const auto audio = get("Hello");
  EXPECT_EQ(audio.sample_rate, 24000u);
  // Samples are divided by 32768: 16384 becomes 0.5 and -32768 becomes exactly -1.
  EXPECT_EQ(audio.samples, (std::vector<float>{0.5f, -1.0f, 0.0f}));
  EXPECT_EQ(audio.path, file_for("Hello"));
  EXPECT_TRUE(tts->calls().empty());
}

TEST_F(PhraseCache, AMissSynthesisesOnceAndStoresTheFile) {
  const auto first = get("Hi");
  ASSERT_EQ(tts->calls().size(), 1u);
  EXPECT_EQ(tts->calls()[0].voice, "alloy");
  EXPECT_EQ(tts->calls()[0].speed, 1.0f);
  EXPECT_EQ(first.sample_rate, 24000u);
  // The fake speaks 240 samples per character, so "Hi" gives 480.
  EXPECT_EQ(first.samples.size(), 480u);
  EXPECT_EQ(cache_entries(), (std::set<std::string>{file_for("Hi").filename().string()}));
  // The directory is open to its owner alone, with no rights for group or others.
  EXPECT_EQ(fs::status(orc::phrase_cache_dir()).permissions() & fs::perms::all, fs::perms::owner_all);

  const auto again = get("Hi");
  // Still one call, so the second lookup was served from the stored file.
  EXPECT_EQ(tts->calls().size(), 1u);
  EXPECT_EQ(again.samples.size(), 480u);
}

TEST_F(PhraseCache, EmptyOrDamagedFilesAreSynthesisedAgainAndReplaced) {
  struct Case {
    const char* name;
    std::vector<unsigned char> content;
    // A bare header is a valid file without sound and is replaced silently. Damaged files are
    // replaced too, but with a log line that names the path.
    bool warns;
  };
  std::vector<unsigned char> header_only;
  {
    write_raw_wav(temp.path() / "empty.wav", 16000, {});
    header_only = bytes_of(temp.path() / "empty.wav");
    ASSERT_EQ(header_only.size(), 44u);
  }
  const std::string junk = "this is not a wave file at all";
  const Case cases[] = {
      {"bare header", header_only, false},
      {"not a WAV file", {junk.begin(), junk.end()}, true},
      {"cut inside the fmt chunk", {header_only.begin(), header_only.begin() + 24}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own text, so none can hit the file stored by the one before.
    const std::string text = std::string("phrase ") + c.name;
    const auto path = file_for(text);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(c.content.data()), c.content.size());
    diagnostics::testing::CaptureLog log;
    const auto calls = tts->calls().size();

    const auto audio = get(text);
    EXPECT_EQ(tts->calls().size(), calls + 1);
    EXPECT_EQ(audio.samples.size(), text.size() * 240);
    // The bad file has been overwritten in full: "phrase bare header" has 18 characters, hence
    // 4320 samples and 8684 bytes with the header.
    EXPECT_EQ(bytes_of(path).size(), 44 + 2 * text.size() * 240);
    EXPECT_EQ(log.contains("phrase cache " + path.string() + ": "), c.warns);
  }
}

TEST_F(PhraseCache, AStreamThatChangesRateIsStoredAtItsFirstRate) {
  tts->set_speak([](const FakeTts::Call&) {
    // The empty chunk with rate 0 must not disturb the rate taken from the first. The last 4800
    // samples at 48 kHz become 2400 at 24 kHz, which makes 4800 in total.
    return chunks({{std::vector<float>(2400, 0.25f), 24000}, {{}, 0}, {std::vector<float>(4800, 0.25f), 48000}});
  });
  const auto audio = get("Two rates");
  EXPECT_EQ(audio.sample_rate, 24000u);
  EXPECT_EQ(audio.samples.size(), 4800u);  // 0.2 s at 24 kHz
  const auto file = bytes_of(audio.path);
  // The header must agree with the converted samples: the rate is at byte 24, the data size of
  // 9600 bytes at byte 40.
  EXPECT_EQ(u32_at(file, 24), 24000u);
  EXPECT_EQ(u32_at(file, 40), 4800u * 2);
}

TEST_F(PhraseCache, SynthesisFailuresLeaveNoFile) {
  struct Case {
    const char* name;
    FakeTts::Speak speak;
    std::string error;
  };
  const Case cases[] = {
      {"refused", [](const FakeTts::Call&) -> std::vector<provider::TtsItem> { throw OvError::other("refused"); },
       "refused"},
      {"failed mid-stream",
       [](const FakeTts::Call&) {
         auto items = chunks({{std::vector<float>(10, 0.1f), 24000}});
         // The samples before the error must not be stored, or later lookups would replay a phrase
         // cut short.
         items.emplace_back(OvError::other("stream broke"));
         return items;
       },
       "stream broke"},
      {"no chunks", [](const FakeTts::Call&) { return std::vector<provider::TtsItem>{}; },
       "synthesis returned no audio for Quiet"},
      {"no rate",
       [](const FakeTts::Call&) {
         return chunks({{std::vector<float>(10, 0.1f), 0}});
       },
       "synthesis returned no audio for Quiet"},
  };
  // All cases use the same text, so a file left by one would turn the next into a hit and its
  // expected error would not come.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tts->set_speak(c.speak);
    try {
      (void)get("Quiet");
      ADD_FAILURE() << "no error";
    } catch (const OvError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_TRUE(cache_entries().empty());
  }
}

TEST_F(PhraseCache, AFailedRenameRemovesItsTemporary) {
  const auto path = file_for("Blocked");
  fs::create_directories(path / "inside");  // a non-empty folder cannot be replaced by a file
  try {
    (void)get("Blocked");
    ADD_FAILURE() << "no error";
  } catch (const OvError& e) {
    // Compares only the start of the message, since the rest is the system's own wording.
    EXPECT_EQ(std::string(e.what()).rfind("phrase cache " + path.string() + ": ", 0), 0u) << e.what();
  }
  // Only the blocking folder is left, so the temporary written before the rename is gone.
  EXPECT_EQ(cache_entries(), (std::set<std::string>{path.filename().string()}));
}

// Holds every request until `expected` requests are in, so concurrent lookups all miss.
class RendezvousTts final : public provider::TtsProvider {
 public:
  explicit RendezvousTts(int expected) : expected_(expected) {}
  rt::Task<provider::TtsStream> synthesize(std::string text, std::string, float) override {
    // Counted before waiting, so the last request to arrive releases them all. With fewer requests
    // than expected, the wait would not end.
    arrived_.fetch_add(1);
    while (arrived_.load() < expected_) co_await rt::sleep(std::chrono::milliseconds(1));
    auto [tx, rx] = rt::unbounded_channel<provider::TtsItem>();
    (void)tx.try_send(provider::TtsChunk{std::vector<float>(text.size() * 100, 0.5f), 16000});
    co_return std::move(rx);
  }

 private:
  const int expected_;
  std::atomic<int> arrived_{0};
};

TEST_F(PhraseCache, ConcurrentStoresLeaveOneWholeFile) {
  // Only synth changes to the new voice. Neither lookup can store its file before both have
  // missed, so the two stores really compete.
  synth.tts = std::make_shared<RendezvousTts>(2);
  auto a = rt::spawn(orc::phrase_audio(synth, "Together"));
  auto b = rt::spawn(orc::phrase_audio(synth, "Together"));
  // The lambda captures nothing and gets the handles as parameters. They outlive it because
  // block_on returns only after both joins.
  rt::block_on([](auto& a, auto& b) -> rt::Task<void> {
    (void)co_await a.join();
    (void)co_await b.join();
  }(a, b));
  const auto path = file_for("Together");
  EXPECT_EQ(cache_entries(), (std::set<std::string>{path.filename().string()}));
  // One complete recording, neither mixed nor doubled: 8 letters give 800 samples, so 1644 bytes.
  EXPECT_EQ(bytes_of(path).size(), 44u + 2 * 800);
}

TEST_F(PhraseCache, WarmUpPreparesEachPhraseInOrderAndGoesOnAfterAFailure) {
  tts->set_speak([](const FakeTts::Call& call) {
    if (call.text == "Bad") throw OvError::other("no voice");
    return FakeTts::default_speech(call);
  });
  diagnostics::testing::CaptureLog log;
  // The failure in the middle does not reach the caller, and the phrase after it is still
  // prepared.
  rt::block_on(orc::warm_up_phrases({{"One", "One"}, {"Bad", "Bad"}, {"Two", "Two"}}, synth));
  std::vector<std::string> texts;
  for (const auto& c : tts->calls()) texts.push_back(c.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"One", "Bad", "Two"}));
  EXPECT_EQ(cache_entries(),
            (std::set<std::string>{file_for("One").filename().string(), file_for("Two").filename().string()}));
  // Comparing the whole list also proves that the two successful phrases log nothing there.
  EXPECT_EQ(log.messages("pipeline"), (std::vector<std::string>{"quick phrase not prepared: no voice"}));
}

}  // namespace
