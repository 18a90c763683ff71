#pragma once
// A reader of ustar archives that admits only what an install tree may hold, and the paths the
// installer may create.
//
// Admitted: regular files, folders and symbolic links whose target is relative and stays inside
// the tree when resolved from the link's folder. Refused: absolute names, ".." components, hard
// links, devices, FIFOs, any other entry type, a bad header checksum, a truncated archive, and
// more entries or more file bytes than the limits allow. Every refusal throws OvError
// "archive: <reason>", so a listing that passes the reader is one the installer can create.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace updates::tar {

enum class Type { File, Directory, Symlink };

struct Entry {
  std::string path;  // normalised: relative, no "." or ".." components, no trailing slash
  Type type = Type::File;
  std::uint64_t size = 0;  // file bytes
  bool executable = false;
  std::string link;  // symbolic link target
};

struct Limits {
  std::uint64_t max_total = 1024ull * 1024 * 1024;  // bytes of all files
  std::size_t max_entries = 20000;
};

// Fills `out` with up to its size in bytes and returns how many; 0 only at the end of the input.
using Source = std::function<std::size_t(std::span<std::uint8_t> out)>;

class Reader {
 public:
  Reader(Source source, Limits limits = {});

  // The next entry, or none at the end of the archive. The body of the previous entry is skipped
  // if it was not read.
  std::optional<Entry> next();
  // Reads the current file's body in pieces, each passed to `sink`.
  void read_body(const std::function<void(std::span<const std::uint8_t>)>& sink);

 private:
  void read_exact(std::span<std::uint8_t> out);
  void skip_rest();

  Source source_;
  Limits limits_;
  std::uint64_t left_ = 0;     // body bytes of the current entry not yet read
  std::uint64_t padding_ = 0;  // zero bytes after the current body
  std::uint64_t total_ = 0;
  std::size_t entries_ = 0;
  bool ended_ = false;
};

// "a/./b/" → "a/b". Throws for an absolute path, a ".." component or an empty result.
std::string normalise(const std::string& path);

}  // namespace updates::tar
