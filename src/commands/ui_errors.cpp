// Errors the page caught, written into the application's log.

#include <string>

#include "commands/groups.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/redact.hpp"

namespace commands {

namespace {

struct UiError {
  std::string source;
  std::string message;
};

void report_ui_error(const UiError& e) {
  if (!diagnostics::enabled(diagnostics::Level::Error)) return;
  // Each part on its own first, so a long message cannot push the source out of the line and a
  // secret split across the two is masked in its own part.
  diagnostics::error("ui", "source={} reason={}", diagnostics::redact(e.source), diagnostics::redact(e.message));
}

}  // namespace

void register_ui_errors(Table& table) {
  table.sync(
      "report_ui_error", Logged::No,
      [](const Args& a) {
        return UiError{a.required<std::string>("source"), a.required<std::string>("message")};
      },
      [](const Call&, const UiError& e) { report_ui_error(e); });
}

}  // namespace commands
