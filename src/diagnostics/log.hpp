#pragma once
// The application's one logger. Every line passes through here, so redaction happens in one place.
// Any thread may log; audio callbacks never do.

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace diagnostics {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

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

}  // namespace diagnostics
