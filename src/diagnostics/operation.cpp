#include "diagnostics/operation.hpp"

#include <atomic>
#include <exception>

#include "diagnostics/log.hpp"
#include "diagnostics/redact.hpp"

namespace diagnostics {

namespace {
std::atomic<std::uint64_t> g_next_id{1};
constexpr std::string_view kTarget = "command";
}  // namespace

bool Operation::poll(std::string_view command) noexcept {
  return command == "bridge_status" || command == "meeting_audio_output" || command == "audio_device_snapshot" ||
         command == "microphone_permission" || command == "list_audio_applications" ||
         command == "bridge_audio_driver_status";
}

Operation::Operation(std::string_view command)
    : start_(std::chrono::steady_clock::now()),
      command_(command),
      id_(g_next_id.fetch_add(1, std::memory_order_relaxed)) {
  if (!poll(command_)) info(kTarget, "op={} command={} started", id_, command_);
}

Operation::Operation(Operation&& other) noexcept
    : start_(other.start_), command_(other.command_), id_(other.id_), finished_(other.finished_) {
  other.finished_ = true;  // the moved-from shell must not report an interruption
}

Operation::~Operation() {
  if (finished_) return;
  try {
    // A panic here ends the process through the panic hook before anything is dropped, so no
    // interrupted line is ever written while one unwinds. An exception in flight is no panic: it
    // is a command failure, which finish_error has already written.
    constexpr bool panicking = false;
    error(kTarget, "op={} command={} interrupted elapsed_ms={} panicking={}", id_, command_, elapsed_ms(), panicking);
  } catch (...) {
    // A destructor must not throw; the flush below still runs.
  }
  flush();
}

std::uint64_t Operation::elapsed_ms() const {
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void Operation::finish_ok() {
  finished_ = true;
  if (!poll(command_)) info(kTarget, "op={} command={} succeeded elapsed_ms={}", id_, command_, elapsed_ms());
}

void Operation::finish_error(std::string_view error_text) {
  finished_ = true;
  if (enabled(Level::Error)) {
    error(kTarget, "op={} command={} failed elapsed_ms={} reason={}", id_, command_, elapsed_ms(), redact(error_text));
  }
  flush();
}

}  // namespace diagnostics
