#pragma once
// Starting a system tool and waiting for it: argv only, never a shell, the standard streams
// inherited. The installer, the uninstaller and the link opener wait on a child (or on a credentials
// prompt behind it), so callers run this on the blocking pool.

#include <filesystem>
#include <string>
#include <vector>

namespace commands {

struct ChildExit {
  bool started = false;
  // Not started: the system's error text. Started: "exit status: N", or "signal N" for a child
  // ended by a signal.
  std::string status;
  bool success = false;  // exited with 0
};

ChildExit run_child(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace commands
