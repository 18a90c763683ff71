/*
 * Prepares the private folder for recorded speech and writes mono float samples there as 16-bit
 * WAV files. A write goes to a temporary file beside the target, in a fixed order: header,
 * samples, sync, close, rename, then sync of the folder. Until the rename, an exception unwinds
 * through the temporary file's destructor, which closes and deletes it, so the target is touched
 * only by a complete file.
 */
#include "pipeline/orchestrator/audio_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "error/ov_error.hpp"
#include "platform/webview/paths.hpp"

namespace pipeline::orchestrator {

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Creates `dir` as a private folder, or tightens one of ours that others could read. A folder
// owned by someone else is left alone (our files in it are still 0600).
void make_private_dir(const std::filesystem::path& dir) {
  // A successful mkdir needs no further check, since the umask can only take bits away from 0700.
  // Errors other than EEXIST are left to surface when a file is written.
  if (::mkdir(dir.c_str(), 0700) == 0 || errno != EEXIST) return;
  struct stat st {};
  // lstat does not follow links, so a symbolic link under this name fails the directory test and
  // its target's mode is not changed.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  // Any group or other bit counts: 0755 & 077 is 055, so that folder is tightened to 0700.
  if ((st.st_mode & 077) != 0) (void)::chmod(dir.c_str(), 0700);
}

// Walks from the root downwards because mkdir makes one level at a time: for "/run/user/1000" it
// tries "/run", "/run/user", then the whole path. Existing levels keep their mode, and failures
// are ignored.
void make_missing_dirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (partial == partial.root_path()) continue;
    struct stat st {};
    if (::stat(partial.c_str(), &st) == 0) continue;
    (void)::mkdir(partial.c_str(), 0700);
  }
}

void put_u16(std::vector<unsigned char>& out, std::uint16_t v) {
  out.push_back(static_cast<unsigned char>(v & 0xff));
  out.push_back(static_cast<unsigned char>(v >> 8));
}

// WAV numbers are little-endian, so the lowest byte goes first whatever the host's byte order:
// 16000 (0x3E80) becomes 80 3E 00 00.
void put_u32(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>((v >> (8 * i)) & 0xff));
}

// A four-letter literal has five chars with its terminating NUL; only the four letters are copied.
void put_tag(std::vector<unsigned char>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

// Writes all of `data`, retrying short writes; false with errno set on failure.
bool write_all(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      // A signal that arrives before any byte was written is no failure; the same range is tried
      // again.
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The temporary file next to the target, removed unless committed.
class TempFile {
 public:
  // The temporary name lies in the target's own folder because rename is atomic only within one
  // file system. mkostemp replaces the six X in `buf`, so the real name has to be copied back into
  // `path_`.
  explicit TempFile(const std::filesystem::path& target) {
    std::string name = target.filename().string();
    path_ = target.parent_path() / ("." + name + ".XXXXXX");
    std::string buf = path_.string();
    fd_ = ::mkostemp(buf.data(), O_CLOEXEC);  // 0600, never an existing file
    if (fd_ >= 0) path_ = buf;
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Closes the descriptor; false with errno set when closing reported a failed write.
  bool close() {
    int fd = fd_;
    // Cleared before closing, even if closing fails: the destructor must not close the number
    // again, as another thread may have been given it meanwhile.
    fd_ = -1;
    return ::close(fd) == 0;
  }
  void committed() { committed_ = true; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace

std::filesystem::path audio_cache_dir() {
  std::filesystem::path root;
  try {
    root = platform::webview::user_runtime_dir();
  } catch (const std::exception&) {
    root = std::filesystem::current_path();  // unreachable on a desktop; still never the shared temp
  }
  const auto app_dir = root / "orvenna";
  const auto dir = app_dir / "audio";
  make_missing_dirs(root);
  // The parent comes first, since make_private_dir creates one level only.
  make_private_dir(app_dir);
  make_private_dir(dir);
  return dir;
}

std::int16_t pcm16_sample(float x) noexcept {
  if (x < -1.0f) x = -1.0f;
  if (x > 1.0f) x = 1.0f;
  // NaN passes both clamps because its comparisons are false, and converting it to an integer
  // would be undefined.
  if (std::isnan(x)) return 0;
  float scaled = x * 32767.0f;
  // In range after the clamp; the limits only guard the conversion.
  if (scaled >= 32767.0f) return 32767;
  // Not reached by clamped input: -1.0 gives -32767, so the output is symmetric. 0.5 gives
  // 16383.5, stored as 16383.
  if (scaled <= -32768.0f) return -32768;
  return static_cast<std::int16_t>(scaled);
}

void write_wav_pcm16(const std::filesystem::path& path, std::span<const float> samples, std::uint32_t sample_rate) {
  const std::uint64_t data_bytes = static_cast<std::uint64_t>(samples.size()) * 2;
  // The RIFF size field is 32 bits and counts everything after its first 8 bytes: 36 header bytes
  // plus the data. The limit is therefore 2147483629 samples.
  if (data_bytes + 36 > std::numeric_limits<std::uint32_t>::max()) {
    throw OvError::other(fmt::format("wav create {}: too many samples for one file", path.string()));
  }

  TempFile file(path);
  if (file.fd() < 0) throw OvError::other(fmt::format("wav create {}: {}", path.string(), errno_text(errno)));

  std::vector<unsigned char> header;
  header.reserve(44);
  put_tag(header, "RIFF");
  put_u32(header, static_cast<std::uint32_t>(36 + data_bytes));
  put_tag(header, "WAVE");
  put_tag(header, "fmt ");
  put_u32(header, 16);
  put_u16(header, 1);  // integer PCM
  put_u16(header, 1);  // mono
  put_u32(header, sample_rate);
  put_u32(header, static_cast<std::uint32_t>(static_cast<std::uint64_t>(sample_rate) * 2));
  put_u16(header, 2);   // block size
  put_u16(header, 16);  // bits per sample
  put_tag(header, "data");
  put_u32(header, static_cast<std::uint32_t>(data_bytes));
  if (!write_all(file.fd(), header.data(), header.size())) {
    throw OvError::other(fmt::format("wav create {}: {}", path.string(), errno_text(errno)));
  }

  // Converting in blocks of 16384 samples keeps the buffer at 32 KiB however long the recording
  // is, with one write call per block in the usual case.
  constexpr std::size_t kBlock = 16384;
  std::array<unsigned char, kBlock * 2> block{};
  for (std::size_t start = 0; start < samples.size(); start += kBlock) {
    const std::size_t n = std::min(kBlock, samples.size() - start);
    for (std::size_t i = 0; i < n; ++i) {
      const auto v = static_cast<std::uint16_t>(pcm16_sample(samples[start + i]));
      block[2 * i] = static_cast<unsigned char>(v & 0xff);
      block[2 * i + 1] = static_cast<unsigned char>(v >> 8);
    }
    if (!write_all(file.fd(), block.data(), n * 2)) {
      throw OvError::other(fmt::format("wav write: {}", errno_text(errno)));
    }
  }

  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file. If the sync fails, close is skipped here and the destructor does it.
  if (::fsync(file.fd()) != 0 || !file.close()) {
    throw OvError::other(fmt::format("wav finalize: {}", errno_text(errno)));
  }
  if (::rename(file.path().c_str(), path.c_str()) != 0) {
    throw OvError::other(fmt::format("wav finalize: {}", errno_text(errno)));
  }
  // The temporary name no longer exists after the rename, so the destructor must not unlink it.
  file.committed();
  // Make the new name itself durable; a failure here loses nothing already renamed.
  const auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
}

}  // namespace pipeline::orchestrator
