#pragma once
// The application's one logger. Every line passes through here, so redaction happens in one place.
// Any thread may log; audio callbacks never do.
//
// Until init_logging runs, lines go to standard output only; afterwards also to the log file.

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace diagnostics {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

// The upper-case name printed in a line: "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level) noexcept;

// Whether a record of this level would be written (the configured level is Info).
bool enabled(Level level) noexcept;

// Writes one record: target and message are redacted, then laid out as one line.
void write(Level level, std::string_view target, std::string_view message);

// Flushes every output of the logger.
void flush();

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level)) write(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Debug, target, f, std::forward<Args>(args)...);
}

// ---- Configuration of the outputs ----

// A moment in local time, as printed in lines and in rotated file names.
struct LocalTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The current local time (UTC when the local offset cannot be determined).
LocalTime local_now();

using Clock = std::function<LocalTime()>;

// One record laid out as a line (without the final line feed); target and message are taken as
// given, already redacted.
std::string format_line(const LocalTime& at, Level level, std::string_view target, std::string_view message);

inline constexpr std::uint64_t kMaxLogFileBytes = 5'242'880;
inline constexpr std::size_t kKeptLogFiles = 8;

struct LogConfig {
  // The log folder; created with missing parents.
  std::filesystem::path folder;
  // The active file is "<product_name>.log", rotated ones "<product_name>_<date>_<time>.log".
  std::string product_name = "Orvenna";
  // Read for each line and for rotated names; local_now when empty.
  Clock clock;
  bool to_stdout = true;
};

// Starts writing to the log file in config.folder (and standard output when asked), replacing any
// earlier configuration. Throws OvError when the folder or the file cannot be created or opened.
void init_logging(LogConfig config);

// Closes the log file; lines go to standard output only again. For tests and orderly shutdown.
void shutdown_logging();

}  // namespace diagnostics
