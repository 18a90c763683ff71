/*
 * Turns a fatal error into one text and sends it to the log and then to standard error. The
 * runtime's hook and the terminate handler both end in report(), which adds the backtrace; they
 * differ in where the location and reason come from. install_panic_hook() has to run before either
 * route is active.
 */
#include "lib/panic_hook.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <source_location>
#include <string>

#include <fmt/format.h>

#include "diagnostics/log.hpp"
#include "diagnostics/redact.hpp"
#include "rt/runtime.hpp"

namespace diagnostics {

namespace {

// std::terminate carries no source position.
constexpr std::string_view kUnknownLocation = "<unknown>:0:0";

std::string location_text(const std::source_location& where) {
  return fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
}

// Keeps at most 64 frames, innermost first, one per line. If the symbol lookup cannot allocate its
// result, the raw addresses are printed instead.
std::string capture_backtrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += '\n';
    out += fmt::format("{:>2}: ", i);
    out += names != nullptr ? names[i] : fmt::format("{}", frames[i]);
  }
  // The names share one allocated block, so a single free releases them all.
  std::free(names);
  return out;
}

void report(std::string_view location, std::string_view reason) {
  std::string text = redact(panic_report(location, redact(reason), capture_backtrace()));
  if (enabled(Level::Error)) write(Level::Error, "panic", text);
  flush();
  text += '\n';
  // Straight to the descriptor: stdio may be the very thing that is broken.
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    // A short write continues from where it stopped; an error ends the loop, since there is
    // nowhere left to report it.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

// Rethrowing is the way to learn the type of the stored exception. Terminate can also be called
// with no exception active, which gives the fixed text.
std::string reason_of_current_exception() {
  std::exception_ptr e = std::current_exception();
  if (!e) return "non-string panic";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? s : "non-string panic";
  } catch (...) {
    return "non-string panic";
  }
}

[[noreturn]] void on_terminate() {
  // An exception leaving a terminate handler would prevent the orderly abort below, so a failure
  // while reporting is swallowed.
  try {
    report(kUnknownLocation, reason_of_current_exception());
  } catch (...) {
    // Nothing more can be reported; end as the hook would have.
  }
  std::abort();
}

}  // namespace

std::string panic_report(std::string_view location, std::string_view reason, std::string_view backtrace) {
  return fmt::format("{}location={} reason={} backtrace={}", kPanicPrefix, location, reason, backtrace);
}

void install_panic_hook() {
  rt::set_fatal_hook(
      [](std::string_view text, const std::source_location& where) { report(location_text(where), text); });
  std::set_terminate(&on_terminate);
}

}  // namespace diagnostics
