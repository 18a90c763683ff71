/*
 * Walks a tar stream forwards, one 512-byte header at a time, and checks each entry before the
 * caller sees it. next() skips what is left of the previous body, verifies the header checksum,
 * builds the normalised path, and records how many body and padding bytes follow. read_body() then
 * hands out that body, so it belongs between two calls of next(). The counts left_ and padding_
 * must match what has been taken from the source, because the next header is found by position
 * alone.
 */
#include "updates/tar.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "error/ov_error.hpp"

namespace updates::tar {

namespace {

constexpr std::size_t kBlock = 512;

[[noreturn]] void fail(const std::string& reason) { throw OvError::other("archive: " + reason); }

std::string field(const std::uint8_t* p, std::size_t n) {
  const auto* end = std::find(p, p + n, std::uint8_t{0});
  return std::string(p, end);
}

// Accepts leading spaces, octal digits, then only spaces or zero bytes: "0000644" and a zero byte
// give 6*64 + 4*8 + 4 = 420. A field without digits is refused rather than read as 0.
std::uint64_t octal(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  std::size_t i = 0;
  while (i < n && p[i] == ' ') ++i;
  bool any = false;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    // The next step multiplies by 8, so a value with any of its top four bits set is refused
    // before it could wrap.
    if (v >> 60) fail("a number field is too large");
    v = v * 8 + (p[i] - '0');
    any = true;
  }
  for (; i < n; ++i) {
    if (p[i] != ' ' && p[i] != 0) fail("a number field is malformed");
  }
  if (!any) fail("a number field is empty");
  return v;
}

// Keeps empty parts: "a//b/" gives "a", "", "b", "". Even an empty path gives one part, so
// check_link can call pop_back without a test.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

}  // namespace

std::string normalise(const std::string& path) {
  if (path.empty()) fail("an entry has no name");
  if (path.front() == '/') fail("absolute name " + path);
  std::string out;
  for (const auto& c : components(path)) {
    if (c.empty() || c == ".") continue;
    if (c == "..") fail("name with .. " + path);
    if (!out.empty()) out += '/';
    out += c;
  }
  if (out.empty()) fail("an entry names the top folder");
  return out;
}

namespace {

// The link's target resolved from its folder must stay inside the tree (and not be the tree's
// own top, which would be a loop through the root).
void check_link(const std::string& path, const std::string& target) {
  if (target.empty()) fail("symbolic link " + path + " has no target");
  if (target.front() == '/') fail("symbolic link " + path + " points outside the tree");
  auto parts = components(path);
  parts.pop_back();
  // For path "a/b/l" the walk starts at a, b; the target "../c" ends at a, c, while "../../../c"
  // finds the list empty at the third ".." and is refused.
  std::vector<std::string> at;
  for (auto& p : parts) at.push_back(p);
  for (const auto& c : components(target)) {
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (at.empty()) fail("symbolic link " + path + " points outside the tree");
      at.pop_back();
    } else {
      at.push_back(c);
    }
  }
  if (at.empty()) fail("symbolic link " + path + " points at the top of the tree");
}

}  // namespace

Reader::Reader(Source source, Limits limits) : source_(std::move(source)), limits_(limits) {}

void Reader::read_exact(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    // The source may return fewer bytes than asked, so the loop goes on until the span is full; 0
    // before that means the archive broke off.
    std::size_t n = source_(out.subspan(got));
    if (n == 0) fail("truncated");
    got += n;
  }
}

void Reader::skip_rest() {
  std::array<std::uint8_t, 16384> buf{};
  std::uint64_t rest = left_ + padding_;
  while (rest > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(rest, buf.size()));
    read_exact(std::span(buf.data(), n));
    rest -= n;
  }
  left_ = 0;
  padding_ = 0;
}

void Reader::read_body(const std::function<void(std::span<const std::uint8_t>)>& sink) {
  std::array<std::uint8_t, 16384> buf{};
  while (left_ > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buf.size()));
    read_exact(std::span(buf.data(), n));
    left_ -= n;
    sink(std::span<const std::uint8_t>(buf.data(), n));
  }
  skip_rest();
}

std::optional<Entry> Reader::next() {
  if (ended_) return std::nullopt;
  skip_rest();
  std::array<std::uint8_t, kBlock> h{};
  read_exact(h);
  if (std::all_of(h.begin(), h.end(), [](std::uint8_t b) { return b == 0; })) {
    ended_ = true;
    return std::nullopt;
  }
  const std::uint64_t stored = octal(&h[148], 8);
  std::uint64_t sum = 0;
  // The eight checksum bytes count as spaces, since the sum is defined over a header whose
  // checksum field is blank.
  for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
  if (sum != stored) fail("header checksum mismatch");
  if (++entries_ > limits_.max_entries) fail("too many entries");

  std::string name = field(&h[0], 100);
  if (std::string(reinterpret_cast<const char*>(&h[257]), 5) == "ustar") {
    std::string prefix = field(&h[345], 155);
    if (!prefix.empty()) name = prefix + "/" + name;
  }
  Entry e;
  e.path = normalise(name);
  const std::uint64_t size = octal(&h[124], 12);
  const std::uint64_t mode = octal(&h[100], 8);
  e.executable = (mode & 0111) != 0;
  switch (h[156]) {
    case '0':
    case 0:
      e.type = Type::File;
      e.size = size;
      // Subtracting from the limit avoids an overflow in total_ + size: with a limit of 100 and 70
      // taken, 30 more bytes pass and 31 fail.
      if (e.size > limits_.max_total - std::min(total_, limits_.max_total)) fail("the files are too large");
      total_ += e.size;
      break;
    case '5':
      e.type = Type::Directory;
      break;
    case '2':
      e.type = Type::Symlink;
      e.link = field(&h[157], 100);
      check_link(e.path, e.link);
      break;
    case '1':
      fail("hard link " + e.path);
    case '3':
    case '4':
      fail("device " + e.path);
    case '6':
      fail("FIFO " + e.path);
    default:
      fail("entry " + e.path + " of unsupported type");
  }
  // Only a file carries a body; any other entry claiming one is refused rather than skipped.
  if (e.type != Type::File && size != 0) fail("entry " + e.path + " carries data");
  left_ = e.size;
  // A body of 1000 bytes leaves 488 in its last block and needs 24 of padding; for 1024 the outer
  // modulo turns 512 into 0.
  padding_ = (kBlock - e.size % kBlock) % kBlock;
  return e;
}

}  // namespace updates::tar
