/*
 * Keeps a bounded log in memory, echoes it to stderr, and holds the process-wide handler for
 * uncaught platform exceptions. The log functions share one buffer under one mutex, while the
 * handler is a lone atomic pointer that can be read without a lock.
 */
#include "platform/audio/system.hpp"

#include <execinfo.h>

#include "platform/audio/realtime.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace platform::audio {

namespace {
constexpr std::size_t kKeptLines = 4096;
struct Log {
  std::mutex mutex;
  std::vector<std::string> lines;
};
// Allocated once and not destroyed, so code running during static destruction can still log.
Log& log() {
  static Log* l = new Log;
  return *l;
}
std::atomic<UncaughtHandler> g_handler{nullptr};
}  // namespace

void system_log(std::string_view line) {
  realtime::report("system_log");
  std::lock_guard lock(log().mutex);
  // At 4096 kept lines the oldest goes first, so memory stays bounded.
  if (log().lines.size() == kKeptLines) log().lines.erase(log().lines.begin());
  log().lines.emplace_back(line);
  std::fprintf(stderr, "[system log] %.*s\n", static_cast<int>(line.size()), line.data());
}

std::vector<std::string> system_log_lines() {
  std::lock_guard lock(log().mutex);
  return log().lines;
}

void clear_system_log() {
  std::lock_guard lock(log().mutex);
  log().lines.clear();
}

PlatformException::PlatformException(std::string n, std::string r, std::vector<std::string> s)
    : name(std::move(n)), reason(std::move(r)), stack(std::move(s)) {}

UncaughtHandler uncaught_handler() noexcept { return g_handler.load(std::memory_order_acquire); }

void set_uncaught_handler(UncaughtHandler handler) noexcept { g_handler.store(handler, std::memory_order_release); }

void report_uncaught(const PlatformException& e) {
  if (auto h = uncaught_handler()) h(e);
}

std::vector<std::string> call_stack_symbols() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::vector<std::string> out;
  char** symbols = backtrace_symbols(frames, n);
  // A failed allocation gives an empty list. Otherwise the texts share one block with the array,
  // so a single free releases them.
  if (symbols == nullptr) return out;
  for (int i = 0; i < n; ++i) out.emplace_back(symbols[i]);
  std::free(symbols);
  return out;
}

}  // namespace platform::audio
