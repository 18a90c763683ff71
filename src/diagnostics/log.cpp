#include "diagnostics/log.hpp"

#include <cstdio>
#include <mutex>

namespace diagnostics {

namespace {
std::mutex g_mutex;
}

bool enabled(Level level) noexcept { return level <= Level::Info; }

void write(Level level, std::string_view target, std::string_view message) {
  static constexpr const char* kNames[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  std::lock_guard lock(g_mutex);
  fmt::print(stdout, "[{}][{}] {}\n", kNames[static_cast<int>(level)], target, message);
}

void flush() {
  std::lock_guard lock(g_mutex);
  std::fflush(stdout);
}

}  // namespace diagnostics
