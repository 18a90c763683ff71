/*
 * Saves text and recorded clips into the user's Downloads folder and opens links from a fixed
 * allow-list. An export cleans the suggested name, fills a temporary file in Downloads and then
 * publishes it under the first free name, so a half-written file does not appear under its final
 * name. Audio sources must resolve to a regular file inside the audio cache. Links are matched
 * against the configured site and mail addresses before open_path hands them to the open tool. The
 * commands at the end run all this on the blocking pool and return saved paths as valid UTF-8.
 */
#include "commands/exports.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/groups.hpp"
#include "error/ov_error.hpp"
#include "pipeline/orchestrator/audio_cache.hpp"
#include "rt/task.hpp"
#include "text/utf8.hpp"

namespace commands {

namespace {

namespace fs = std::filesystem;
namespace utf8 = text::utf8;

// Used when cleaning leaves nothing of the suggested name, for text exports as well as audio.
constexpr std::string_view kFallbackName = "bridge-audio.wav";
// One text for every way a source can be refused, so the page is not told whether the path was
// missing, outside the cache or not a regular file.
constexpr std::string_view kClipGone = "audio file no longer exists (it may have been cleared)";

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Letters and digits of any script pass, so é and 中 are kept, while a slash, a colon or a control
// character does not and becomes an underscore in clean_download_name.
bool kept_character(char32_t c) {
  if (c == U' ' || c == U'(' || c == U')' || c == U'-' || c == U'.' || c == U'_') return true;
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Expects a valid code point; clean_download_name passes only those that decoded as valid. For é,
// U+00E9, the two-byte branch gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The text as the page sees a path: invalid UTF-8 replaced.
std::string path_text(const fs::path& p) { return utf8::to_lossy(p.native()); }

// A descriptor that closes itself.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A temporary file in the destination folder, removed unless it was published.
class Staging {
 public:
  // The file is made in the destination folder itself because a rename cannot cross file systems.
  // mkostemp writes the chosen name back into the pattern. On failure path_ stays empty and the
  // descriptor negative, so callers must check fd() before writing.
  explicit Staging(const fs::path& folder) {
    std::string pattern = (folder / ".orvenna-export-XXXXXX").string();
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    path_ = pattern;
  }
  // Covers every early exit, exceptions included: whatever was not published is unlinked here.
  ~Staging() {
    if (fd_ >= 0) ::close(fd_);
    if (!published_ && !path_.empty()) ::unlink(path_.c_str());
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  int fd() const { return fd_; }
  int error() const { return error_; }

  // Closes the file (a close that fails is a failed write) and gives it the first free name,
  // never replacing an entry. Returns 0 or an errno.
  int publish(const fs::path& folder, std::string_view clean, fs::path& saved) {
    // The member is cleared before closing, so the destructor does not close the same number again
    // even if close reports an error. After this call the object can no longer be written to.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return errno;
    // Tries the plain name first, then numbered ones: a.txt, a (1).txt, a (2).txt.
    for (unsigned n = 0;; ++n) {
      fs::path candidate = folder / (n == 0 ? std::string(clean) : numbered_download_name(clean, n));
      struct stat st {};
      if (::lstat(candidate.c_str(), &st) == 0) continue;  // any entry, a dangling link too
      // Errors other than a missing entry end the search, since the loop has no other bound.
      if (errno != ENOENT) return errno;
      // The lstat above is only a first look. Another process may take the name in between; the
      // rename then fails with EEXIST and the loop goes on to the next number.
      int rc = ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE);
      if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without the no-replace rename: a hard link refuses an existing name too.
        rc = ::link(path_.c_str(), candidate.c_str());
        // After the link the file has two names; the temporary one goes. Setting published_ below
        // keeps the destructor from unlinking that path again.
        if (rc == 0) ::unlink(path_.c_str());
      }
      if (rc == 0) {
        published_ = true;
        saved = std::move(candidate);
        return 0;
      }
      if (errno != EEXIST) return errno;
    }
  }

 private:
  fs::path path_;
  int fd_ = -1;
  int error_ = 0;
  bool published_ = false;
};

// Returns 0 or an errno. One write may take only part of the data, so the view is shortened by
// what was accepted until it is empty; an interrupted call is repeated.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Bytes first by a clone where the file system has one, else by the kernel's copy, else by hand.
int copy_bytes(int from, int to) {
  // A clone shares the source's blocks and needs no further copying. Whatever the reason it fails,
  // the next method is tried.
  if (::ioctl(to, FICLONE, from) == 0) return 0;
  for (;;) {
    // With null offsets both descriptors' own positions advance, so each call of up to 1 MiB
    // continues where the last one ended. Zero means the end of the source.
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 20, 0);
    if (n == 0) return 0;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // These four mean that this pair of files or this kernel cannot copy this way; any other
    // error, such as a full disk, is final.
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return errno;
    break;
  }
  // The kernel's copy may have moved part of the data before it gave up, so both files are rewound
  // and the target emptied; otherwise the loop below would start in the middle.
  if (::lseek(from, 0, SEEK_SET) < 0 || ::lseek(to, 0, SEEK_SET) < 0 || ::ftruncate(to, 0) != 0) return errno;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (int e = write_all(to, std::string_view(buffer, static_cast<std::size_t>(n)))) return e;
  }
}

fs::path publish_or_throw(Staging& staging, const fs::path& folder, std::string_view clean, std::string_view what) {
  fs::path saved;
  if (int e = staging.publish(folder, clean, saved)) throw OvError::other(fmt::format("{}: {}", what, errno_text(e)));
  return saved;
}

}  // namespace

namespace detail {
// Compiled in from ui/src/app/product-links.json (links.cpp.in).
extern const std::string_view kLinksJson;
}  // namespace detail

// Parsed on the first call and kept for the life of the process. Malformed JSON or a missing key
// throws, and the next call then tries again, because a static whose initialiser threw counts as
// not initialised.
const LinkAllowList& LinkAllowList::configured() {
  static const LinkAllowList links = [] {
    auto j = nlohmann::json::parse(detail::kLinksJson);
    return LinkAllowList{j.at("siteRoot").get<std::string>(), "mailto:" + j.at("supportEmail").get<std::string>(),
                         "mailto:" + j.at("privacyEmail").get<std::string>()};
  }();
  return links;
}

// Returns the trimmed link when it is allowed, and callers must open that string rather than their
// input. Matching is exact and case-sensitive.
std::optional<std::string> allowed_link(const LinkAllowList& allow, std::string_view url) {
  const std::string_view link = utf8::trim_if(url, utf8::is_white_space);
  for (std::size_t i = 0; i < link.size();) {
    const auto d = utf8::decode_at(link, i);
    const char32_t c = d.code_point;
    // Whitespace inside the link and control characters, 0x00 to 0x1F and 0x7F to 0x9F, refuse it
    // as a whole instead of being stripped.
    if (utf8::is_white_space(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
    i += d.length;
  }
  // The second part must follow the prefix directly. For the site root that is a slash, so a
  // longer host name that merely begins with the same characters does not match.
  auto starts = [&](const std::string& prefix, std::string_view then) {
    return link.size() >= prefix.size() + then.size() && link.substr(0, prefix.size()) == prefix &&
           link.substr(prefix.size(), then.size()) == then;
  };
  // A mail link may stand bare or continue with a subject; one whose query begins with another
  // field, such as cc or body, is refused.
  const bool allowed = link == allow.site_root || starts(allow.site_root, "/") || link == allow.support_mail ||
                       link == allow.privacy_mail || starts(allow.support_mail, "?subject=") ||
                       starts(allow.privacy_mail, "?subject=");
  if (!allowed) return std::nullopt;
  return std::string(link);
}

// Turns any suggestion into one file name without a slash, so joining it to the folder cannot lead
// elsewhere: a/b?.txt becomes a_b_.txt. An invalid sequence also gives an underscore.
std::string clean_download_name(std::string_view suggested) {
  std::string cleaned;
  for (std::size_t i = 0; i < suggested.size();) {
    const auto d = utf8::decode_at(suggested, i);
    if (d.valid && kept_character(d.code_point)) {
      append_utf8(cleaned, d.code_point);
    } else {
      cleaned += '_';
    }
    i += d.length;
  }
  // Spaces go first, then leading dots, so the saved file is not hidden: "  ..notes.txt " becomes
  // notes.txt. A name of dots alone, such as .., ends up empty and takes the fallback.
  std::string_view name = cleaned;
  while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  if (name.empty()) return std::string(kFallbackName);
  return std::string(name);
}

// The number goes before the last dot: a.tar.gz with 2 gives a.tar (2).gz, and notes with 1 gives
// notes (1). A trailing dot is dropped, so notes. also gives notes (1).
std::string numbered_download_name(std::string_view clean, unsigned n) {
  const auto dot = clean.rfind('.');
  if (dot == std::string_view::npos) return fmt::format("{} ({})", clean, n);
  const auto stem = clean.substr(0, dot), ext = clean.substr(dot + 1);
  if (ext.empty()) return fmt::format("{} ({})", stem, n);
  return fmt::format("{} ({}).{}", stem, n, ext);
}

// HOME counts only when it is absolute; otherwise the password database is asked. If neither gives
// an absolute path, home stays empty and downloads_folder throws.
ExportFolders ExportFolders::for_program() {
  ExportFolders f;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    f.home = fs::path(home);
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir == '/') {
    f.home = fs::path(pw->pw_dir);
  }
  f.audio_cache = pipeline::orchestrator::audio_cache_dir();
  return f;
}

fs::path downloads_folder(const ExportFolders& folders) {
  if (!folders.home) throw OvError::other("couldn't resolve Downloads folder: unknown path");
  fs::path downloads = *folders.home / "Downloads";
  std::error_code ec;
  fs::create_directories(downloads, ec);
  if (ec) throw OvError::other(fmt::format("couldn't create Downloads folder: {}", ec.message()));
  return downloads;
}

// Content of nothing but whitespace is refused before Downloads is created or a file is staged.
fs::path export_text(const ExportFolders& folders, std::string_view content, std::string_view suggested) {
  if (utf8::trim_if(content, utf8::is_white_space).empty()) {
    throw OvError::other("nothing to export — the content is empty");
  }
  const fs::path downloads = downloads_folder(folders);
  const std::string clean = clean_download_name(suggested);
  Staging staging(downloads);
  if (staging.fd() < 0) throw OvError::other(fmt::format("couldn't save file: {}", errno_text(staging.error())));
  if (int e = write_all(staging.fd(), content))
    throw OvError::other(fmt::format("couldn't save file: {}", errno_text(e)));
  // The temporary file is private; the saved one reads like any other download.
  if (::fchmod(staging.fd(), 0644) != 0) throw OvError::other(fmt::format("couldn't save file: {}", errno_text(errno)));
  return publish_or_throw(staging, downloads, clean, "couldn't save file");
}

fs::path export_audio(const ExportFolders& folders, const std::string& src, std::string_view suggested) {
  // Only a clip the program recorded: a regular file whose real path lies in the audio cache.
  std::error_code ec;
  // The cache path is resolved as well, because the comparison below needs both sides free of
  // links. A missing cache folder is reported like a missing clip.
  const fs::path cache = fs::canonical(folders.audio_cache, ec);
  if (ec || src.empty()) throw OvError::other(std::string(kClipGone));
  const fs::path real = fs::canonical(fs::path(src), ec);
  if (ec) throw OvError::other(std::string(kClipGone));
  // Compares whole path components, not characters, so a sibling folder named audio-old does not
  // pass for audio. Reaching the end of cache means all its components matched; the second test
  // refuses the folder itself.
  auto [end, _] = std::mismatch(cache.begin(), cache.end(), real.begin(), real.end());
  if (end != cache.end() || real == cache) throw OvError::other(std::string(kClipGone));
  // O_NOFOLLOW refuses a link put in the file's place since it was resolved, and O_NONBLOCK keeps
  // a FIFO from blocking the open. The type is then read from the open descriptor, so it belongs
  // to the file that is copied.
  Fd in(::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) throw OvError::other(std::string(kClipGone));

  const fs::path downloads = downloads_folder(folders);
  const std::string clean = clean_download_name(suggested);
  Staging staging(downloads);
  auto fail = [](int e) { return OvError::other(fmt::format("couldn't save audio: {}", errno_text(e))); };
  if (staging.fd() < 0) throw fail(staging.error());
  if (int e = copy_bytes(in.fd, staging.fd())) throw fail(e);
  // The clip's permission bits and times come along, as a copy by the system's file manager keeps them.
  if (::fchmod(staging.fd(), st.st_mode & 07777) != 0) throw fail(errno);
  // Set after the bytes, since writing would change the modification time again. The access time
  // was read before the copy touched the clip.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(staging.fd(), times) != 0) throw fail(errno);
  return publish_or_throw(staging, downloads, clean, "couldn't save audio");
}

void open_external_link(const DriverEnvironment& env, const LinkAllowList& allow, std::string_view url) {
  auto link = allowed_link(allow, url);
  if (!link) throw OvError::other("link is not allowed");
  // Passes on the trimmed link that was checked, not the caller's text.
  open_path(env, *link);
}

namespace {

struct TextExport {
  std::string content;
  std::string suggested;
};
struct AudioExport {
  std::string src;
  std::string suggested;
};

// Not a coroutine itself: it returns the pool's task, so the job must own its arguments, and they
// are moved into the lambda. The folders are resolved anew for each export.
rt::Task<std::string> run_text_export(TextExport a) {
  return rt::spawn_blocking(
      [a = std::move(a)] { return path_text(export_text(ExportFolders::for_program(), a.content, a.suggested)); });
}

rt::Task<std::string> run_audio_export(AudioExport a) {
  return rt::spawn_blocking(
      [a = std::move(a)] { return path_text(export_audio(ExportFolders::for_program(), a.src, a.suggested)); });
}

rt::Task<void> run_open_link(platform::webview::AppHandle app, std::string url) {
  return rt::spawn_blocking([app = std::move(app), url = std::move(url)] {
    open_external_link(app.state<DriverEnvironment>(), LinkAllowList::configured(), url);
  });
}

}  // namespace

void register_exports(Table& table) {
  table.async(
      "export_text", Logged::Yes,
      [](const Args& a) {
        return TextExport{a.required<std::string>("content"), a.required<std::string>("suggestedName")};
      },
      [](Call, TextExport a) { return run_text_export(std::move(a)); });
  table.async(
      "export_audio", Logged::Yes,
      [](const Args& a) {
        return AudioExport{a.required<std::string>("src"), a.required<std::string>("suggestedName")};
      },
      [](Call, AudioExport a) { return run_audio_export(std::move(a)); });
  // The opener may not return until the browser does: it waits on the blocking pool, not on the
  // thread that delivered the call.
  table.async(
      "open_external_link", Logged::Yes, [](const Args& a) { return a.required<std::string>("url"); },
      [](Call call, std::string url) { return run_open_link(std::move(call.app), std::move(url)); });
}

}  // namespace commands
