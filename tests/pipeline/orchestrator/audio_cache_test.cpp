/*
 * Tests writing mono 16-bit WAV recordings and finding the private folder that holds them. Each
 * test gets its own temporary folder, and the runtime folder variable points inside it, so the
 * folder tests stay there. Recordings are checked against exact bytes and also through soxi, which
 * must be on the path.
 */
#include "pipeline/orchestrator/audio_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "error/ov_error.hpp"
#include "support/app_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace orc = pipeline::orchestrator;

std::vector<unsigned char> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An independent reader: what sox's own inspector makes of the file.
std::string soxi(const char* option, const fs::path& file) {
  // Error output is merged in, so a missing or failing tool shows up in the failed comparison.
  std::string cmd = std::string("soxi ") + option + " '" + file.string() + "' 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

int mode_of(const fs::path& p) {
  struct stat st {};
  // lstat looks at the entry itself, so a link is not followed to its target's mode.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

struct AudioCache : ::testing::Test {
  fs::path dir = test_support::make_temp_dir();
  ~AudioCache() override { fs::remove_all(dir); }
  // The environment belongs to the whole process, so the variable is set again before each test;
  // one test removes it.
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    fs::create_directories(dir / "run");
  }
};

TEST_F(AudioCache, WritesHeaderAndClampedSamplesThatSoxReads) {
  const auto path = dir / "clip.wav";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Values outside -1 to 1 are clamped, infinity included, and NaN becomes 0. Scaling is by 32767
  // with the fraction cut: 0.5 gives 16383.5, stored as 16383, and -2.0 gives -32767, not -32768.
  orc::write_wav_pcm16(path, std::vector<float>{1.5f, -2.0f, 0.5f, nan, -1.0f, -0.5f, inf, 0.0f}, 24000);

  // Eight samples of two bytes make the 16 data bytes in the last field; the size at offset 4 is
  // 36 + 16 = 52. Numbers are little-endian, so 24000, or 0x5DC0, is stored as c0 5d.
  const std::vector<unsigned char> expected_header = {'R',  'I',  'F', 'F', 52,  0,   0,   0,   'W', 'A', 'V', 'E',
                                                      'f',  'm',  't', ' ', 16,  0,   0,   0,   1,   0,   1,   0,
                                                      0xc0, 0x5d, 0,   0,  // 24000
                                                      0x80, 0xbb, 0,   0,  // 48000 bytes per second
                                                      2,    0,    16,  0,   'd', 'a', 't', 'a', 16,  0,   0,   0};
  const auto bytes = read_bytes(path);
  ASSERT_EQ(bytes.size(), 44u + 16u);
  EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 44), expected_header);
  std::vector<int> samples;
  for (std::size_t i = 44; i < bytes.size(); i += 2)
    samples.push_back(static_cast<std::int16_t>(bytes[i] | bytes[i + 1] << 8));
  EXPECT_EQ(samples, (std::vector<int>{32767, -32767, 16383, 0, -32767, -16383, 32767, 0}));

  EXPECT_EQ(soxi("-r", path), "24000");
  EXPECT_EQ(soxi("-c", path), "1");
  EXPECT_EQ(soxi("-b", path), "16");
  EXPECT_EQ(soxi("-s", path), "8");
  EXPECT_EQ(mode_of(path), 0600);  // speech is private to the user
}

TEST_F(AudioCache, EmptyRecordingIsAValidFile) {
  const auto path = dir / "empty.wav";
  orc::write_wav_pcm16(path, {}, 16000);
  const auto bytes = read_bytes(path);
  ASSERT_EQ(bytes.size(), 44u);
  // With no samples the size field is 36, the header bytes that follow it.
  EXPECT_EQ(bytes[4], 36);
  EXPECT_EQ(bytes[40], 0);
  EXPECT_EQ(soxi("-s", path), "0");
  EXPECT_EQ(soxi("-r", path), "16000");
}

TEST_F(AudioCache, MissingFolderFailsWithThePath) {
  const auto path = dir / "no-such-folder" / "x.wav";
  try {
    orc::write_wav_pcm16(path, std::vector<float>{0.1f}, 16000);
    FAIL() << "wrote into a missing folder";
  } catch (const OvError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("wav create ", 0), 0u) << text;
    EXPECT_NE(text.find(path.string()), std::string::npos) << text;
  }
}

TEST_F(AudioCache, ReplacesTheFileWholeAndNeverFollowsALinkAtItsName) {
  const auto victim = dir / "victim.txt";
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // writer runs.
  std::ofstream(victim) << "keep";
  const auto path = dir / "row-translated.wav";
  fs::create_symlink(victim, path);

  orc::write_wav_pcm16(path, std::vector<float>{0.25f, 0.25f}, 24000);
  EXPECT_FALSE(fs::is_symlink(path));
  // 44 header bytes plus two samples; the victim's 4 bytes show that the write replaced the link
  // instead of going through it.
  EXPECT_EQ(read_bytes(path).size(), 48u);
  EXPECT_EQ(read_bytes(victim).size(), 4u);

  orc::write_wav_pcm16(path, std::vector<float>(10, 0.0f), 24000);  // over an existing recording
  EXPECT_EQ(read_bytes(path).size(), 64u);
  std::size_t entries = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
  EXPECT_EQ(entries, 3u) << "a temporary file was left behind";  // run/, victim, the recording
}

TEST_F(AudioCache, PrivateFolderUnderTheUsersRuntimeFolder) {
  const auto got = orc::audio_cache_dir();
  EXPECT_EQ(got, dir / "run" / "orvenna" / "audio");
  EXPECT_TRUE(fs::is_directory(got));
  EXPECT_EQ(mode_of(dir / "run" / "orvenna"), 0700);
  EXPECT_EQ(mode_of(got), 0700);

  // A folder left readable by an earlier version is tightened; files in it stay.
  ::chmod(got.c_str(), 0755);
  std::ofstream(got / "a.wav") << "x";
  EXPECT_EQ(orc::audio_cache_dir(), got);
  EXPECT_EQ(mode_of(got), 0700);
  EXPECT_TRUE(fs::exists(got / "a.wav"));
}

TEST_F(AudioCache, WithoutARuntimeFolderUsesTheCacheFolder) {
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  // With the runtime variable unset, the path is built from XDG_CACHE_HOME, and the missing
  // parents are created as well.
  EXPECT_EQ(orc::audio_cache_dir(), dir / "cache" / "orvenna" / "audio");
  EXPECT_EQ(mode_of(dir / "cache"), 0700);  // created missing, privately
  EXPECT_TRUE(fs::is_directory(dir / "cache" / "orvenna" / "audio"));
}

}  // namespace
