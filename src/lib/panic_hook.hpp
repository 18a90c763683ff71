#pragma once
// The last thing the process does on a fatal error: one redacted report with its location, reason
// and backtrace, written to the log (target "panic", then flushed) and to standard error, after which
// the process aborts without unwinding.
//
// Fatal errors are the runtime's (rt::fatal: an exception escaping a detached task, a broken
// invariant), located at the source position that raised them (for a detached task, where it was
// spawned), and std::terminate (an exception escaping a thread, noexcept violations), which has
// no position to give: its location is "<unknown>:0:0".

#include <string>
#include <string_view>

namespace diagnostics {

// The fixed text every panic report starts with, directly followed by "location=".
inline constexpr std::string_view kPanicPrefix = "application panic: ";

// Installs the hook for both kinds of fatal error, replacing (not chaining) what was there.
void install_panic_hook();

// The report, before redaction: prefix, "location={} reason={} backtrace={}".
std::string panic_report(std::string_view location, std::string_view reason, std::string_view backtrace);

}  // namespace diagnostics
