#include "diagnostics/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "diagnostics/capture_log.hpp"
#include "diagnostics/redact.hpp"
#include "error/ov_error.hpp"
#include "platform/audio/realtime.hpp"

namespace fs = std::filesystem;

namespace diagnostics {

namespace {

std::string dated_stamp(const LocalTime& t) {
  return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A rotated file's place in the order of age: its date text, then its counter (a second rotation
// within the same second gets "_1", "_2", ... after the date).
struct DatedFile {
  std::string stamp;
  unsigned long counter = 0;
  fs::path path;
};

std::optional<DatedFile> parse_dated(const fs::path& path, std::string_view product) {
  const std::string name = path.filename().string();
  std::string_view rest = name;
  if (rest.size() < product.size() + 1 || rest.substr(0, product.size()) != product || rest[product.size()] != '_') {
    return std::nullopt;
  }
  rest.remove_prefix(product.size() + 1);
  if (rest.size() < 4 || rest.substr(rest.size() - 4) != ".log") return std::nullopt;
  rest.remove_suffix(4);
  constexpr std::string_view shape = "dddd-dd-dd_dd-dd-dd";
  if (rest.size() < shape.size()) return std::nullopt;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = rest[i] >= '0' && rest[i] <= '9';
    if (shape[i] == 'd' ? !digit : rest[i] != shape[i]) return std::nullopt;
  }
  DatedFile out{std::string(rest.substr(0, shape.size())), 0, path};
  rest.remove_prefix(shape.size());
  if (!rest.empty()) {
    if (rest[0] != '_' || rest.size() < 2 || rest.size() > 10) return std::nullopt;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      out.counter = out.counter * 10 + static_cast<unsigned long>(c - '0');
    }
  }
  return out;
}

// Creates the missing folders of `folder` as 0700, and tightens the log folder itself when it is
// ours and others could read it (an earlier run created it 0755). Parents that exist are left alone.
std::error_code make_private_folders(const fs::path& folder) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (auto d = folder; !d.empty() && !fs::exists(d, ec); d = d.parent_path()) missing.push_back(d);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    (void)::chmod(folder.c_str(), 0700);
  return {};
}

// The active log file with size-based rotation into dated files.
class RotatingFile {
 public:
  RotatingFile(fs::path folder, std::string product, Clock clock)
      : folder_(std::move(folder)), product_(std::move(product)), clock_(std::move(clock)) {
    active_ = folder_ / (product_ + ".log");
    std::error_code ec = make_private_folders(folder_);
    if (ec || !fs::is_directory(folder_)) {
      if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
      throw OvError::other(fmt::format("log folder {} could not be created: {}", folder_.string(), ec.message()));
    }
    open_active();
    if (current_size() >= kMaxLogFileBytes) rotate(kKeptLogFiles - 1);
    prune(kKeptLogFiles);
  }
  ~RotatingFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  void write_line(std::string_view line) {
    // The size is read from the file itself, so a file changed behind our back still rotates.
    const std::uint64_t size = current_size();
    if (size > 0 && size + line.size() > kMaxLogFileBytes) rotate(kKeptLogFiles - 1);
    write_all(fd_, line);
  }

 private:
  void open_active() {
    // The log holds what the page sends through the log plugin: private to the user, also when an
    // earlier run left the file readable by others.
    int fd = ::open(active_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      const int err = errno;
      throw OvError::other(fmt::format("log file {} could not be opened: {}", active_.string(), std::strerror(err)));
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

  std::uint64_t current_size() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }

  std::vector<DatedFile> dated_files() const {
    std::vector<DatedFile> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
      if (auto d = parse_dated(it->path(), product_)) out.push_back(std::move(*d));
    }
    std::sort(out.begin(), out.end(), [](const DatedFile& a, const DatedFile& b) {
      return a.stamp != b.stamp ? a.stamp < b.stamp : a.counter < b.counter;
    });
    return out;
  }

  void prune(std::size_t keep) {
    auto files = dated_files();
    for (std::size_t i = 0; i + keep < files.size(); ++i) {
      std::error_code ec;
      fs::remove(files[i].path, ec);
    }
  }

  // A name newer than every rotated file of the same second: after pruning has freed a lower
  // counter, reusing it would make the newest file look like the oldest.
  fs::path free_dated_name() const {
    const std::string stamp = dated_stamp(clock_());
    std::optional<unsigned long> highest;
    for (const auto& f : dated_files()) {
      if (f.stamp == stamp) highest = std::max(highest.value_or(0), f.counter);
    }
    const auto name = [&](unsigned long n) {
      return folder_ /
             (n == 0 ? fmt::format("{}_{}.log", product_, stamp) : fmt::format("{}_{}_{}.log", product_, stamp, n));
    };
    unsigned long n = highest ? *highest + 1 : 0;
    while (fs::exists(name(n))) ++n;
    return name(n);
  }

  // On any failure the current descriptor stays in use, so no line is lost; the file only grows
  // past its limit until a later rotation succeeds.
  void rotate(std::size_t keep_before) {
    prune(keep_before);
    std::error_code ec;
    fs::rename(active_, free_dated_name(), ec);
    if (ec) return;
    try {
      open_active();
    } catch (const OvError&) {
      // Keep appending to the renamed file through the old descriptor.
    }
  }

  fs::path folder_;
  std::string product_;
  Clock clock_;
  fs::path active_;
  int fd_ = -1;
};

struct Logger {
  std::mutex mutex;
  std::shared_ptr<const Clock> clock = std::make_shared<const Clock>(local_now);
  bool to_stdout = true;
  std::unique_ptr<RotatingFile> file;
  std::vector<testing::CaptureLog*> captures;
};

Logger& logger() {
  static Logger* instance = new Logger();  // never destroyed: threads may log during exit
  return *instance;
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

bool enabled(Level level) noexcept { return level <= Level::Info; }

LocalTime local_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (::localtime_r(&now, &tm) == nullptr) ::gmtime_r(&now, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string format_line(const LocalTime& t, Level level, std::string_view target, std::string_view message) {
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", t.year, t.month, t.day, t.hour, t.minute,
                     t.second, level_name(level), target, message);
}

void write(Level level, std::string_view target, std::string_view message) {
  platform::audio::realtime::report("the application logger");
  if (!enabled(level)) return;
  Logger& lg = logger();
  std::shared_ptr<const Clock> clock;
  {
    std::lock_guard lock(lg.mutex);
    clock = lg.clock;
  }
  // Formatting happens on the calling thread; only the hand-over to the outputs is serialised.
  std::string red_target = redact(target);
  std::string red_message = redact(message);
  std::string line = format_line((*clock)(), level, red_target, red_message);
  line.push_back('\n');

  std::lock_guard lock(lg.mutex);
  if (lg.to_stdout) std::fwrite(line.data(), 1, line.size(), stdout);
  if (lg.file) lg.file->write_line(line);
  if (!lg.captures.empty()) {
    std::string_view whole(line.data(), line.size() - 1);
    for (auto* capture : lg.captures) {
      capture->record({level, red_target, red_message, std::string(whole)});
    }
  }
}

void flush() {
  Logger& lg = logger();
  std::lock_guard lock(lg.mutex);
  std::fflush(stdout);  // the file is written without user-space buffering
  for (auto* capture : lg.captures) capture->record_flush();
}

void init_logging(LogConfig config) {
  Clock clock = config.clock ? std::move(config.clock) : Clock(local_now);
  auto file = std::make_unique<RotatingFile>(config.folder, config.product_name, clock);
  Logger& lg = logger();
  std::unique_ptr<RotatingFile> old;
  std::lock_guard lock(lg.mutex);
  old = std::move(lg.file);
  lg.file = std::move(file);
  lg.clock = std::make_shared<const Clock>(std::move(clock));
  lg.to_stdout = config.to_stdout;
}

void shutdown_logging() {
  Logger& lg = logger();
  std::unique_ptr<RotatingFile> old;
  std::lock_guard lock(lg.mutex);
  old = std::move(lg.file);
  lg.clock = std::make_shared<const Clock>(local_now);
  lg.to_stdout = true;
}

namespace testing {

CaptureLog::CaptureLog() {
  Logger& lg = logger();
  std::lock_guard lock(lg.mutex);
  lg.captures.push_back(this);
}

CaptureLog::~CaptureLog() {
  Logger& lg = logger();
  std::lock_guard lock(lg.mutex);
  std::erase(lg.captures, this);
}

std::vector<CapturedLine> CaptureLog::lines() const {
  std::lock_guard lock(logger().mutex);
  return lines_;
}

std::vector<std::string> CaptureLog::messages() const {
  std::lock_guard lock(logger().mutex);
  std::vector<std::string> out;
  for (const auto& l : lines_) out.push_back(l.message);
  return out;
}

std::vector<std::string> CaptureLog::messages(std::string_view target) const {
  std::lock_guard lock(logger().mutex);
  std::vector<std::string> out;
  for (const auto& l : lines_) {
    if (l.target == target) out.push_back(l.message);
  }
  return out;
}

bool CaptureLog::contains(std::string_view text) const {
  std::lock_guard lock(logger().mutex);
  for (const auto& l : lines_) {
    if (l.message.find(text) != std::string::npos) return true;
  }
  return false;
}

std::size_t CaptureLog::flushes() const {
  std::lock_guard lock(logger().mutex);
  return flushes_;
}

void CaptureLog::clear() {
  std::lock_guard lock(logger().mutex);
  lines_.clear();
  flushes_ = 0;
}

// Both run under the logger's lock.
void CaptureLog::record(CapturedLine line) { lines_.push_back(std::move(line)); }
void CaptureLog::record_flush() { ++flushes_; }

}  // namespace testing

}  // namespace diagnostics
