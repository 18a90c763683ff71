/*
 * Finds, downloads and installs releases. check() fetches the feed and offers its release only if
 * that is newer; download() streams the package into a temporary file, then checks signature,
 * listing and version in that order; install_package() unpacks it beside the install tree and
 * swaps the two. The listing check and the installation both read the archive through a GzSource
 * feeding a tar::Reader, and the source must outlive the reader because its function keeps a
 * pointer to it. Descriptors, the mapping and the package file belong to objects whose destructors
 * clean up when an exception leaves the scope.
 */
#include "updates/facility.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "error/ov_error.hpp"
#include "net/base64.hpp"
#include "updates/version.hpp"

namespace updates {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(std::string text) { throw OvError::other(std::move(text)); }

[[noreturn]] void fail_errno(const std::string& what) {
  // errno is copied first, because building the message may overwrite it.
  const int e = errno;
  fail(fmt::format("{}: {}", what, std::error_code(e, std::system_category()).message()));
}

// Closes a descriptor on every path out.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// A gzip stream over a file, as a reader source. Plain (uncompressed) input is refused: zlib
// would otherwise pass it through unchanged.
class GzSource {
 public:
  explicit GzSource(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail_errno("archive: open");
    // On success gzdopen takes the descriptor over and gzclose closes it. On failure it is still
    // ours, and no destructor runs for a constructor that throws, so it is closed by hand.
    gz_ = ::gzdopen(fd, "rb");
    if (gz_ == nullptr) {
      ::close(fd);
      fail("archive: cannot read the compressed stream");
    }
  }
  ~GzSource() {
    if (gz_ != nullptr) ::gzclose(gz_);
  }
  GzSource(const GzSource&) = delete;
  GzSource& operator=(const GzSource&) = delete;

  tar::Source source() {
    return [this](std::span<std::uint8_t> out) -> std::size_t {
      // gzread takes an unsigned length but returns an int, so one call is capped at 1 MiB: a 3
      // MiB span gets at most 1,048,576 bytes, and the caller has to accept a short count.
      const unsigned want = static_cast<unsigned>(std::min<std::size_t>(out.size(), 1 << 20));
      int n = ::gzread(gz_, out.data(), want);
      if (n < 0) {
        int code = 0;
        const char* text = ::gzerror(gz_, &code);
        fail(fmt::format("archive: {}", text != nullptr ? text : "decompression failed"));
      }
      // Asked after the read, when zlib has looked at the header. An empty file gives n = 0 and
      // raises no error here.
      if (n > 0 && ::gzdirect(gz_) != 0) fail("archive: not a gzip stream");
      return static_cast<std::size_t>(n);
    };
  }

 private:
  gzFile gz_ = nullptr;
};

// Opens a folder as a path-only handle for the *at calls. The kernel refuses a path that leaves
// dirfd, by ".." or an absolute name, or that meets a symbolic link. Returns -1 with errno set on
// failure.
int open_beneath(int dirfd, const std::string& path) {
  struct open_how how {};
  how.flags = O_DIRECTORY | O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof(how)));
}

void write_all(int fd, std::span<const std::uint8_t> data, const std::string& what) {
  // write may take only part: with 8192 bytes given and 4096 written, the next round starts at
  // byte 4096.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail_errno(what);
    data = data.subspan(static_cast<std::size_t>(n));
  }
}

// Creates one admitted entry inside the staging folder. Parents are resolved beneath the staging
// folder without following any link, so nothing is ever written through a link of the archive.
void create_entry(int staging, tar::Reader& reader, const tar::Entry& e) {
  // "bin/orvenna" splits into parent "bin" and leaf "orvenna"; "VERSION" has no slash, so its
  // parent is ".", the staging folder itself. The parent must already exist, so an archive that
  // lists a file before its folder fails at the open below.
  const auto slash = e.path.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : e.path.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? e.path : e.path.substr(slash + 1);
  Fd dir(open_beneath(staging, parent));
  if (dir.fd < 0) fail_errno("install: folder of " + e.path);
  switch (e.type) {
    case tar::Type::Directory: {
      // A folder listed twice is accepted, but only if a real directory stands there; a link or
      // file of that name fails.
      if (::mkdirat(dir.fd, leaf.c_str(), 0755) != 0) {
        struct stat st {};
        if (errno != EEXIST || ::fstatat(dir.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
          fail_errno("install: " + e.path);
        }
      }
      // mkdirat is subject to the umask (0755 under 077 becomes 0700), so the mode is set again
      // explicitly.
      if (::fchmodat(dir.fd, leaf.c_str(), 0755, 0) != 0) fail_errno("install: " + e.path);
      break;
    }
    case tar::Type::File: {
      const mode_t mode = e.executable ? 0755 : 0644;
      // O_EXCL makes a second entry of the same name fail instead of overwriting the first, and
      // also refuses a link already standing there.
      Fd out(::openat(dir.fd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      if (out.fd < 0) fail_errno("install: " + e.path);
      if (::fchmod(out.fd, mode) != 0) fail_errno("install: " + e.path);
      reader.read_body([&](std::span<const std::uint8_t> chunk) { write_all(out.fd, chunk, "install: " + e.path); });
      if (::fsync(out.fd) != 0) fail_errno("install: " + e.path);
      break;
    }
    case tar::Type::Symlink:
      // The target is stored as text and not looked up. Later entries cannot pass through the
      // link, since open_beneath() refuses links.
      if (::symlinkat(e.link.c_str(), dir.fd, leaf.c_str()) != 0) fail_errno("install: " + e.path);
      break;
  }
}

// Flushes the folders themselves, top included, because syncing a file does not guarantee that its
// name in the directory is on disk. Links are left out, as is_directory alone would follow them.
void fsync_dirs(const fs::path& top) {
  std::error_code ec;
  std::vector<fs::path> dirs{top};
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) dirs.push_back(it->path());
  }
  for (const auto& d : dirs) {
    Fd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.fd < 0 || ::fsync(fd.fd) != 0) fail_errno("install: sync " + d.string());
  }
}

std::string read_small_file(int dirfd, const char* name) {
  Fd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) fail_errno(std::string("install: ") + name);
  char buf[128];
  ssize_t n = ::read(fd.fd, buf, sizeof buf);
  if (n < 0) fail_errno(std::string("install: ") + name);
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

Release parse_feed(std::string_view json_text) {
  nlohmann::json doc = nlohmann::json::parse(json_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) fail("feed: not a JSON object");
  // A missing key and a null both count as absent; a value of another type is an error, so a
  // number under "version" is not converted.
  auto text = [](const nlohmann::json& obj, const char* key) -> std::optional<std::string> {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) fail(fmt::format("feed: \"{}\" is not a text", key));
    return it->get<std::string>();
  };
  Release r;
  auto version = text(doc, "version");
  if (!version) fail("feed: no \"version\"");
  r.version = *version;
  r.notes = text(doc, "notes");
  r.pub_date = text(doc, "pub_date");
  // The package fields come from the platform entry if there is one, otherwise from the top level.
  // They are not mixed: an entry with a url but no signature fails even if the top level has a
  // signature.
  const nlohmann::json* source = &doc;
  if (auto p = doc.find("platforms"); p != doc.end() && p->is_object()) {
    if (auto entry = p->find(std::string(kPlatformKey)); entry != p->end()) {
      if (!entry->is_object()) fail("feed: the platform entry is not an object");
      source = &*entry;
    }
  }
  auto url = text(*source, "url");
  auto signature = text(*source, "signature");
  if (!url || !signature) fail(fmt::format("feed: no package for {}", kPlatformKey));
  if (!url->starts_with("https://")) fail("feed: the package address is not https");
  auto sig = net::base64_decode(*signature);
  if (!sig) fail("feed: the signature is not base64");
  r.url = *url;
  r.signature.assign(sig->begin(), sig->end());
  return r;
}

std::string check_package_listing(const fs::path& file, const tar::Limits& limits) {
  GzSource gz(file);
  tar::Reader reader(gz.source(), limits);
  bool program = false;
  std::optional<std::string> version;
  while (auto e = reader.next()) {
    if (e->path == "bin/orvenna") program = e->type == tar::Type::File && e->executable;
    if (e->path == "VERSION") {
      // The size is checked before the body is read, which keeps the gathered text to 64 bytes.
      if (e->type != tar::Type::File || e->size > 64) fail("archive: VERSION is not a short file");
      std::string text;
      reader.read_body([&](std::span<const std::uint8_t> c) { text.append(c.begin(), c.end()); });
      version = trim(text);
    }
  }
  if (!program) fail("archive: no executable bin/orvenna");
  if (!version) fail("archive: no VERSION");
  return *version;
}

void install_package(const fs::path& package, const std::string& version, const fs::path& root_in,
                     const tar::Limits& limits) {
  std::error_code ec;
  // Resolving links first makes the swap act on the real folder, not on a link pointing to it.
  const fs::path root = fs::canonical(root_in, ec);
  if (ec) fail(fmt::format("install: the install tree {}: {}", root_in.string(), ec.message()));
  // For /opt/app this gives /opt/.app.staging- plus six generated characters. A sibling normally
  // shares the filesystem, which the rename below requires.
  std::string pattern = (root.parent_path() / ("." + root.filename().string() + ".staging-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) fail_errno("install: staging folder");
  const fs::path staging = pattern;
  try {
    {
      Fd dir(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (dir.fd < 0) fail_errno("install: staging folder");
      // mkdtemp creates the folder with mode 0700; after the swap it is the install root, which
      // other users must be able to enter.
      if (::fchmod(dir.fd, 0755) != 0) fail_errno("install: staging folder");
      GzSource gz(package);
      tar::Reader reader(gz.source(), limits);
      while (auto e = reader.next()) create_entry(dir.fd, reader, *e);
      struct stat st {};
      // Judged on the extracted tree, since the package file is read anew here. Links are not
      // followed, so bin/orvenna must itself be a regular file.
      if (::fstatat(dir.fd, "bin/orvenna", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
          (st.st_mode & S_IXUSR) == 0) {
        fail("install: the package has no executable bin/orvenna");
      }
      if (trim(read_small_file(dir.fd, "VERSION")) != version) fail("install: VERSION differs from the package's");
    }
    fsync_dirs(staging);
    // RENAME_EXCHANGE swaps the two names atomically, so the root path names a complete tree at
    // each moment, old or new. Both must exist.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) != 0) {
      fail_errno("install: swap");
    }
  } catch (...) {
    // The error_code form keeps a failed clean-up from replacing the exception that is rethrown.
    fs::remove_all(staging, ec);
    throw;
  }
  // The old tree now sits at the staging name; the new one is in place whatever happens here.
  Fd parent(::open(root.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Flushes the swap before the old tree is deleted; the result is ignored, as the new tree is
  // already in place.
  if (parent.fd >= 0) ::fsync(parent.fd);
  fs::remove_all(staging, ec);
}

Facility::Facility(std::shared_ptr<net::HttpClient> http, std::string endpoint, minisign::PublicKey key,
                   std::string current_version, fs::path download_folder, std::uint64_t max_package, tar::Limits limits)
    : http_(std::move(http)),
      endpoint_(std::move(endpoint)),
      key_(key),
      current_version_(std::move(current_version)),
      folder_(std::move(download_folder)),
      max_package_(max_package),
      limits_(limits) {}

rt::Task<std::optional<Release>> Facility::check(std::chrono::milliseconds timeout) const {
  // Built apart from the await: g++ 12 mishandles an aggregate temporary inside a co_await.
  net::HttpRequest request;
  request.url = endpoint_;
  request.timeout = timeout;
  auto response = co_await http_->send(std::move(request));
  if (!response.success()) fail(fmt::format("feed answered {} {}", response.status, response.reason()));
  Release release = parse_feed(response.body);
  if (!is_newer(release.version, current_version_)) co_return std::nullopt;
  co_return release;
}

rt::Task<SharedPackage> Facility::download(Release release, std::chrono::milliseconds timeout,
                                           Progress progress) const {
  fs::create_directories(folder_);
  std::string pattern = (folder_ / "orvenna-update-XXXXXX").string();
  Fd file(::mkostemp(pattern.data(), O_CLOEXEC));
  if (file.fd < 0) fail_errno("download: package file");
  const fs::path path = pattern;
  // From here the file belongs to the package record, which removes it when dropped.
  auto owner = std::make_shared<Package>(path, 0, std::string());
  ::fchmod(file.fd, 0600);

  std::uint64_t count = 0;
  std::optional<std::uint64_t> total;
  bool head_seen = false;
  const int fd = file.fd;
  const std::uint64_t max_package = max_package_;
  auto sink = [&](const net::HttpResponse& head, std::string_view chunk) {
    if (!head.success()) fail(fmt::format("download answered {} {}", head.status, head.reason()));
    if (!head_seen) {
      head_seen = true;
      if (auto length = head.header("Content-Length")) {
        std::uint64_t v = 0;
        auto [end, err] = std::from_chars(length->data(), length->data() + length->size(), v);
        // A length counts only if the whole value is a number: "1000" is taken, "1000x" leaves
        // total empty, and then the running count alone limits the size.
        if (err == std::errc() && end == length->data() + length->size()) total = v;
      }
      if (total && *total > max_package) fail("download: the package is too large");
    }
    count += chunk.size();
    // Checked before writing, so the file does not grow past the limit even when the announced
    // length is missing or too low.
    if (count > max_package) fail("download: the package is too large");
    write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()), "download: write");
    if (progress) progress(count, total);
  };
  net::HttpRequest request;
  request.url = release.url;
  request.timeout = timeout;
  net::HttpClient::BodySink body_sink = sink;
  auto response = co_await http_->download(std::move(request), std::move(body_sink));
  if (!response.success()) fail(fmt::format("download answered {} {}", response.status, response.reason()));
  // With 1000 bytes announced, 900 received stops here; without an announced length, the signature
  // check has to reveal the loss.
  if (total && count != *total) fail("download: the package is truncated");
  if (::fsync(fd) != 0) fail_errno("download: sync");

  auto signature = minisign::parse_signature(release.signature);
  // mmap rejects a length of zero, so an empty file is verified as an empty span.
  if (count > 0) {
    void* map = ::mmap(nullptr, count, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) fail_errno("download: map");
    struct Unmap {
      void* p;
      std::size_t n;
      ~Unmap() { ::munmap(p, n); }
    } unmap{map, count};
    minisign::verify(key_, signature, std::span(static_cast<const std::uint8_t*>(map), count));
  } else {
    minisign::verify(key_, signature, {});
  }
  // Reached only after the signature held, so the archive is parsed from signed bytes.
  std::string version = check_package_listing(path, limits_);
  if (version != release.version) {
    fail(fmt::format("download: the package is version {}, the feed offered {}", version, release.version));
  }
  if (!is_newer(version, current_version_)) {
    fail(fmt::format("download: the package version {} is not newer than {}", version, current_version_));
  }
  owner->size = count;
  owner->version = version;
  co_return owner;
}

}  // namespace updates
