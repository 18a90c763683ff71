#pragma once
// The system log and the platform's exceptions with their process-wide uncaught-exception handler.

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace platform::audio {

// Writes one line to the system log: kept in memory for tests to read, and echoed to stderr.
void system_log(std::string_view line);
// Every line written so far (tests read what went to the system log instead of the logger).
std::vector<std::string> system_log_lines();
void clear_system_log();

// An exception raised by a platform framework: its name, its reason and the call-stack symbols at
// the raise.
struct PlatformException : std::exception {
  PlatformException(std::string name, std::string reason, std::vector<std::string> stack = {});
  const char* what() const noexcept override { return reason.c_str(); }
  std::string name;
  std::string reason;
  std::vector<std::string> stack;
};

using UncaughtHandler = void (*)(const PlatformException&);

UncaughtHandler uncaught_handler() noexcept;
void set_uncaught_handler(UncaughtHandler handler) noexcept;

// What the platform runtime does with an exception nobody caught: hands it to the installed handler.
// (The real runtime then ends the process; callers that want that call std::abort themselves.)
void report_uncaught(const PlatformException& e);

// The call-stack symbols of the calling thread, one text per frame, as the platform prints them.
std::vector<std::string> call_stack_symbols();

}  // namespace platform::audio
