/*
 * Holds the state shared by the native audio layer: the logger pointer, the exception handler that
 * was installed earlier, the conversion-failure counter and a last-error buffer for each thread.
 * Log text goes through capture_log to the installed logger, or to the system log while the
 * pointer is null. The first call that sets a logger also hooks uncaught exceptions, and the hook
 * sends its report down the same path. The remaining functions cut, copy or hand out text for the
 * C entry points.
 */
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "audio/native/native.hpp"
#include "platform/audio/realtime.hpp"

namespace audio::native {

namespace {
std::atomic<ov_logger_fn> g_logger{nullptr};
std::once_flag g_hook_once;
std::atomic<platform::audio::UncaughtHandler> g_previous_handler{nullptr};

std::atomic<std::int64_t> g_conversion_count{0};
std::atomic<std::int64_t> g_conversion_last_code{0};

constexpr std::size_t kLastErrorSize = 1024;
thread_local char t_last_error[kLastErrorSize] = {};
}  // namespace

void capture_log(std::string_view text) {
  platform::audio::realtime::report("the native audio logger");
  if (auto logger = g_logger.load(std::memory_order_acquire)) {
    std::string line(text);  // the logger wants a terminated text
    logger(line.c_str());
  } else {
    platform::audio::system_log(text);
  }
}

void write_error(char* buffer, std::size_t size, std::string_view message) noexcept {
  if (buffer == nullptr || size == 0) return;
  std::size_t n = message.size();
  if (n > size - 1) {
    // Example: "abcé" is 5 bytes and size is 5, so n starts at 4. Byte 4 is the second byte of
    // "é", so n drops to 3 and "abc" is written.
    n = size - 1;
    // Never leave half a character: the reader would show a replacement character for it.
    while (n > 0 && (static_cast<unsigned char>(message[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(buffer, message.data(), n);
  buffer[n] = '\0';
}

char* copy_c_string(std::string_view text) noexcept {
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

void record_conversion_error(std::int64_t code) noexcept {
  // Stored before the count goes up, so a reader that takes this failure's count finds its code or
  // a later one.
  g_conversion_last_code.store(code);
  g_conversion_count.fetch_add(1);
}

void clear_last_error() noexcept { t_last_error[0] = '\0'; }

void set_last_error(std::string_view text) noexcept { write_error(t_last_error, kLastErrorSize, text); }

void ov_uncaught_audio_exception(const platform::audio::PlatformException& e) {
  // Without a logger no report is built, but the earlier handler below still runs.
  if (g_logger.load(std::memory_order_acquire) != nullptr) {
    std::string line(kFatalExceptionPrefix);
    line += e.name;
    line += " reason=";
    line += e.reason;
    line += " stack=";
    for (std::size_t i = 0; i < e.stack.size(); ++i) {
      if (i) line += '\n';
      line += e.stack[i];
    }
    capture_log(line);
  }
  if (auto previous = g_previous_handler.load()) previous(e);
}

namespace {
void hook_trampoline(const platform::audio::PlatformException& e) { ov_uncaught_audio_exception(e); }
}  // namespace

}  // namespace audio::native

using namespace audio::native;

extern "C" void ov_audio_capture_set_logger(ov_logger_fn logger) {
  g_logger.store(logger, std::memory_order_release);
  std::call_once(g_hook_once, [] {
    // Saved before the trampoline goes in, so an exception that arrives right afterwards is still
    // passed on.
    g_previous_handler.store(platform::audio::uncaught_handler());
    platform::audio::set_uncaught_handler(&hook_trampoline);
  });
}

extern "C" int64_t ov_audio_capture_take_conversion_errors(int64_t* last_code) {
  auto count = g_conversion_count.exchange(0);
  // A null slot is skipped rather than written through.
  if (last_code != nullptr) *last_code = g_conversion_last_code.load();
  return count;
}

extern "C" const char* ov_audio_capture_last_error(void) { return t_last_error; }
