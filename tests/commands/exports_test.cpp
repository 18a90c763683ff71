// Exports into Downloads and the links the program agrees to open: the naming rules, publishing
// that never replaces and never follows a link, the clip check, and the allow-list.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/exports.hpp"
#include "error/ov_error.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using commands::ExportFolders;

// A missing file reads as an empty string, so a check on content should compare with known text.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns the message of an OvError or "no error". Other exceptions pass through and fail the
// test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const OvError& e) {
    return e.display();
  }
  return "no error";
}

TEST(DownloadName, CleaningAndNumbering) {
  struct Case {
    const char* suggested;
    const char* clean;
  };
  // Outer whitespace goes first, then leading dots, and a character that isn't allowed becomes one
  // underscore. So ../../etc/passwd turns into .._.._etc_passwd and, without its leading dots,
  // _.._etc_passwd. If nothing is left, the default name is used. Replacement is by character, not
  // byte: the four-byte emoji gives a single underscore, as does a stray invalid byte.
  for (auto c : std::initializer_list<Case>{
           {"../../etc/passwd", "_.._etc_passwd"},
           {" .hidden.txt", "hidden.txt"},
           {". notes.txt", " notes.txt"},  // the space after a removed dot stays
           {"...", "bridge-audio.wav"},
           {"   ", "bridge-audio.wav"},
           {"", "bridge-audio.wav"},
           {"a:b*c?.txt", "a_b_c_.txt"},
           {"Caf\u00e9 \u4e2d\u6587 x\u00b2 (1)-_.srt", "Caf\u00e9 \u4e2d\u6587 x\u00b2 (1)-_.srt"},
           {"tab\there\\\"quote\".txt", "tab_here__quote_.txt"},
           {"\U0001F600.txt", "_.txt"},
           {"bad\xff.txt", "bad_.txt"},
       }) {
    EXPECT_EQ(commands::clean_download_name(c.suggested), c.clean) << c.suggested;
  }
  struct Numbered {
    const char* clean;
    unsigned n;
    const char* name;
  };
  // The number goes before the last dot, so only .gz counts as the extension of archive.tar.gz. A
  // name ending in a dot has an empty extension and loses the dot.
  for (auto c : std::initializer_list<Numbered>{{"clip.wav", 2, "clip (2).wav"},
                                                {"archive.tar.gz", 1, "archive.tar (1).gz"},
                                                {"name.", 1, "name (1)"},
                                                {"name", 3, "name (3)"}}) {
    EXPECT_EQ(commands::numbered_download_name(c.clean, c.n), c.name) << c.clean;
  }
}

TEST(LinkAllowList, OnlyTheProductsOwnLinks) {
  const commands::LinkAllowList allow{"https://orvenna.example", "mailto:support@orvenna.example",
                                      "mailto:privacy@orvenna.example"};
  // The site address must match in full and then end or go on with a slash. Mail addresses may
  // carry a subject, even an empty one. Whitespace around a link is trimmed.
  for (const char* ok :
       {"https://orvenna.example", "https://orvenna.example/", "https://orvenna.example/help?x=1#a",
        "  https://orvenna.example/docs\n", "mailto:support@orvenna.example", "mailto:privacy@orvenna.example",
        "mailto:support@orvenna.example?subject=", "mailto:privacy@orvenna.example?subject=Hello%20there"}) {
    EXPECT_TRUE(commands::allowed_link(allow, ok).has_value()) << ok;
  }
  // A plain prefix test would let through orvenna.example.evil and orvenna.examplex. The
  // comparison is case-sensitive, a query or fragment needs the slash first, and whitespace or
  // control characters inside the link refuse it.
  for (const char* refused :
       {"https://orvenna.example?x", "https://orvenna.example#top", "http://orvenna.example/",
        "HTTPS://orvenna.example/", "https://orvenna.example.evil/", "https://orvenna.examplex",
        "https://evil.example/https://orvenna.example/", "mailto:support@orvenna.example?cc=x",
        "mailto:SUPPORT@orvenna.example", "mailto:other@orvenna.example", "https://orvenna.example/a b",
        "https://orvenna.example/a\tb", "https://orvenna.example/a\nb", "https://orvenna.example/\x7f", ""}) {
    EXPECT_FALSE(commands::allowed_link(allow, refused).has_value()) << refused;
  }
  // Trimming also covers Unicode spaces, here a no-break and an ideographic one. What comes back
  // is the trimmed link, so that is the form to open.
  EXPECT_EQ(commands::allowed_link(allow, "\u00a0https://orvenna.example/x \u3000").value_or(""),
            "https://orvenna.example/x");
  // The program's list is the page's file.
  EXPECT_TRUE(commands::LinkAllowList::configured().site_root.starts_with("https://"));
  EXPECT_TRUE(commands::LinkAllowList::configured().support_mail.starts_with("mailto:"));
}

// Only the cache folder is created. Downloads is left out so that a test can see whether an export
// made it.
struct Exports : ::testing::Test {
  test_support::TempDir temp{"ov-exports"};
  ExportFolders folders{temp.path() / "home", temp.path() / "cache"};
  fs::path downloads = temp.path() / "home" / "Downloads";
  Exports() { fs::create_directories(folders.audio_cache); }
  // Lists everything in Downloads, so a leftover temporary file would show up too. It throws if
  // the folder doesn't exist.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(downloads)) out.insert(e.path().filename().string());
    return out;
  }
};

TEST_F(Exports, TextIsWrittenUnchangedUnderAFreeName) {
  // Content of nothing but whitespace counts as empty and is refused before the Downloads folder
  // is created.
  EXPECT_EQ(error_of([&] { commands::export_text(folders, " \t\r\n ", "notes.txt"); }),
            "nothing to export — the content is empty");
  EXPECT_FALSE(fs::exists(downloads));

  // Trimming serves only the emptiness check: the blank lines around the text are written as they
  // came.
  auto saved = commands::export_text(folders, "\n\nline one\n\n", "clip.wav");
  EXPECT_EQ(saved, downloads / "clip.wav");
  EXPECT_EQ(read(saved), "\n\nline one\n\n");
  // With clip.wav and clip (1).wav both taken, the numbering moves on to 2 and leaves the existing
  // file as it was.
  std::ofstream(downloads / "clip (1).wav") << "taken";
  EXPECT_EQ(commands::export_text(folders, "x", "clip.wav"), downloads / "clip (2).wav");
  EXPECT_EQ(commands::export_text(folders, "x", "../../etc/passwd"), downloads / "_.._etc_passwd");
  EXPECT_EQ(read(downloads / "clip (1).wav"), "taken");
  EXPECT_EQ(names(), (std::set<std::string>{"clip.wav", "clip (1).wav", "clip (2).wav", "_.._etc_passwd"}));

  // With no home folder there is no path for Downloads, which is a different error from a folder
  // that can't be created.
  EXPECT_EQ(error_of([&] {
              commands::export_text(ExportFolders{std::nullopt, folders.audio_cache}, "x", "a");
            }),
            "couldn't resolve Downloads folder: unknown path");
  // A regular file in place of the home folder makes creating Downloads below it fail. Only the
  // beginning of the message is compared, because the rest is the system's own text.
  std::ofstream(temp.path() / "file") << "";
  EXPECT_EQ(error_of([&] {
              commands::export_text(ExportFolders{temp.path() / "file", folders.audio_cache}, "x", "a");
            }).rfind("couldn't create Downloads folder: ", 0),
            0u);
}

TEST_F(Exports, ADanglingLinkKeepsItsNameAndNothingIsWrittenThroughIt) {
  fs::create_directories(downloads);
  // The link's target doesn't exist, so a check that follows links would call the name free, and
  // opening it for writing would create the target. The name has to count as taken.
  fs::create_symlink(temp.path() / "elsewhere.txt", downloads / "notes.txt");
  auto saved = commands::export_text(folders, "secret", "notes.txt");
  EXPECT_EQ(saved, downloads / "notes (1).txt");
  EXPECT_FALSE(fs::exists(temp.path() / "elsewhere.txt"));
  EXPECT_TRUE(fs::is_symlink(downloads / "notes.txt"));
}

TEST_F(Exports, ConcurrentExportsOfOneNameNeverShareAFile) {
  constexpr int kExports = 8;
  std::vector<std::thread> threads;
  // Sized in advance so that each thread writes only its own element, without a lock or a
  // reallocation.
  std::vector<fs::path> saved(kExports);
  for (int i = 0; i < kExports; ++i)
    threads.emplace_back(
        [&, i] { saved[i] = commands::export_text(folders, "export " + std::to_string(i), "same.txt"); });
  for (auto& t : threads) t.join();
  std::set<std::string> contents;
  // Eight different contents prove that no export overwrote another. Had two threads shared a
  // file, one text would be missing.
  for (auto& p : saved) contents.insert(read(p));
  EXPECT_EQ(contents.size(), static_cast<std::size_t>(kExports));
  EXPECT_EQ(names().size(), static_cast<std::size_t>(kExports));  // and no temporary file left
}

TEST_F(Exports, AudioOnlyFromTheCache) {
  const std::string gone = "audio file no longer exists (it may have been cleared)";
  const auto clip = folders.audio_cache / "row-1.wav";
  // The length is given because the literal contains NUL bytes and would otherwise end after RIFF.
  std::ofstream(clip, std::ios::binary) << std::string("RIFF\0\0\0\0WAVE", 12);
  // Set explicitly so that the comparison of permissions at the end doesn't depend on the umask.
  fs::permissions(clip, fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(temp.path() / "outside.wav") << "x";
  // A directory and a link with the right extension: both lie in the cache, but neither is a
  // regular file there.
  fs::create_directories(folders.audio_cache / "folder.wav");
  fs::create_symlink(temp.path() / "outside.wav", folders.audio_cache / "link.wav");

  // All these sources get the same message, whatever the reason for the refusal: empty, outside, a
  // folder, a link, missing, a way out through "..", and the cache folder itself.
  for (std::string src :
       {std::string(), (temp.path() / "outside.wav").string(), (folders.audio_cache / "folder.wav").string(),
        (folders.audio_cache / "link.wav").string(), (folders.audio_cache / "missing.wav").string(),
        (folders.audio_cache / ".." / "outside.wav").string(), folders.audio_cache.string()}) {
    EXPECT_EQ(error_of([&] { commands::export_audio(folders, src, "a.wav"); }), gone) << src;
  }
  // The source is checked before Downloads is created, so the refusals left nothing behind.
  EXPECT_FALSE(fs::exists(downloads));

  auto saved = commands::export_audio(folders, clip.string(), "Row 1: source.wav");
  EXPECT_EQ(saved, downloads / "Row 1_ source.wav");
  EXPECT_EQ(read(saved), read(clip));
  // The exported copy, like the clip, can be read and written by its owner alone.
  EXPECT_EQ(fs::status(saved).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
