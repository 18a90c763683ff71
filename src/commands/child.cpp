/*
 * Spawns one program, blocks until it ends, and reports the outcome as flags and a status text.
 */
#include "commands/child.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

extern char** environ;

namespace commands {

ChildExit run_child(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once `owned` is complete, since growing the vector could move the
  // strings they point into.
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  ChildExit out;
  pid_t pid = 0;
  // posix_spawn reports a failed exec as its own error, so "cannot start" is told apart from a
  // tool that started and failed.
  int rc = ::posix_spawn(&pid, owned.front().c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawn returns the error number itself, so rc is used, not errno.
  if (rc != 0) {
    out.status = std::error_code(rc, std::generic_category()).message();
    return out;
  }
  out.started = true;
  int wstatus = 0;
  pid_t waited = 0;
  // A signal arriving here can interrupt waitpid; without the retry, a running child would be
  // reported as failed and never reaped.
  do {
    waited = ::waitpid(pid, &wstatus, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    out.status = std::error_code(errno, std::generic_category()).message();
    return out;
  }
  if (WIFEXITED(wstatus)) {
    out.status = fmt::format("exit status: {}", WEXITSTATUS(wstatus));
    out.success = WEXITSTATUS(wstatus) == 0;
  } else if (WIFSIGNALED(wstatus)) {
    out.status = fmt::format("signal {}", WTERMSIG(wstatus));
  } else {
    out.status = fmt::format("wait status {}", wstatus);
  }
  return out;
}

}  // namespace commands
