#pragma once
// The timed log record around one command invocation: a process-wide sequence number, a line when
// the command starts and one when it ends. Polling commands are quiet: only their failures and
// interruptions are written. An operation destroyed without finish still writes a line, so every
// started command can be matched with its end in the log.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace diagnostics {

class Operation {
 public:
  // Takes the next sequence number and writes the started line unless the command is quiet.
  // The command name must outlive the operation (command names are static texts).
  explicit Operation(std::string_view command);
  Operation(Operation&& other) noexcept;
  Operation& operator=(Operation&&) = delete;
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  // Writes the interrupted line, and flushes, when finish was never called.
  ~Operation();

  // The command produced a value: writes the succeeded line unless the command is quiet.
  void finish_ok();
  // The command failed with this error text: writes the failed line (redacted) and flushes.
  void finish_error(std::string_view error_text);

  std::uint64_t id() const noexcept { return id_; }
  std::string_view command() const noexcept { return command_; }

  // Whether the command is one of the quiet polling commands.
  static bool poll(std::string_view command) noexcept;

 private:
  std::uint64_t elapsed_ms() const;

  std::chrono::steady_clock::time_point start_;
  std::string_view command_;
  std::uint64_t id_;
  bool finished_ = false;
};

}  // namespace diagnostics
