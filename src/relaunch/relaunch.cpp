/*
 * Carries a restart from the moment it is requested to the end of the process. request() opens the
 * error log, stores its descriptor in the state shared by all copies, and sets the flag last.
 * finish() reads the flag: unset, it exits with the given code; set, it takes the descriptor and
 * replaces the process image. Control comes back from that replacement only on failure, which is
 * logged, written to the error log and turned into exit code 1.
 */
#include "relaunch/relaunch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "diagnostics/log.hpp"
#include "error/ov_error.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/process.hpp"

namespace relaunch {

namespace {

constexpr const char* kErrorLog = "relaunch-error.log";

[[noreturn]] void end_process(int code) {
  // The loop is over and nothing else is cleaned up: worker threads may still run, so no static
  // destructors either. Only the log is flushed.
  diagnostics::flush();
  std::_Exit(code);
}

// write() may take only part of the text, so the loop goes on from where it stopped and retries
// when a signal interrupts. Any other failure ends it silently, as the process is about to exit.
void write_all(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// The log folder with every missing parent, private to the user.
void create_private_dirs(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  // Collects missing folders from the deepest up to the first existing one. If only /a exists,
  // /a/b/c gives [/a/b/c, /a/b], and the reversed loop below creates b before c.
  for (auto d = folder; !d.empty() && !std::filesystem::exists(d, ec); d = d.parent_path()) missing.push_back(d);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may have created the folder since the check.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      throw OvError(std::error_code(errno, std::system_category()));
    }
  }
}

}  // namespace

// Runs when the last copy of the record goes, so a descriptor that finish() did not take is closed
// once.
Relaunch::Shared::~Shared() {
  if (fd >= 0) ::close(fd);
}

Relaunch::Relaunch(std::optional<std::filesystem::path> bundle, std::optional<Command> restart)
    : bundle_(std::move(bundle)), restart_(std::move(restart)), shared_(std::make_shared<Shared>()) {}

Relaunch Relaunch::create() {
  auto exe = platform::webview::current_executable();
  // With neither a bundle nor a command recorded, finish() asks for the executable again.
  if (!exe) return Relaunch(std::nullopt);
  return Relaunch(bundle_of(*exe), Command{*exe, platform::webview::current_arguments()});
}

std::optional<std::filesystem::path> Relaunch::bundle_of(const std::filesystem::path& executable) {
  const auto bin = executable.parent_path();
  const auto root = bin.parent_path();
  // The relative path "bin/orvenna" has an empty root and is no bundle; "/opt/x/bin/orvenna" gives
  // the root "/opt/x", which must also hold VERSION.
  if (executable.filename() != "orvenna" || bin.filename() != "bin" || root.empty() || root == bin) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(root / "VERSION", ec)) return std::nullopt;
  return root;
}

void Relaunch::request(const platform::webview::AppHandle& app) const { request(app.paths().log); }

void Relaunch::request(const std::filesystem::path& log_folder) const {
  if (!bundle_) diagnostics::warn("updater", "no app bundle path; restarting unbundled executable");
  try {
    create_private_dirs(log_folder);
    // The new start's error output may name paths and versions: keep it private.
    int fd = ::open((log_folder / kErrorLog).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw OvError(std::error_code(errno, std::system_category()));
    ::fchmod(fd, 0600);
    std::lock_guard lock(shared_->mutex);
    // A repeated request replaces the descriptor, so the earlier one is closed to avoid a leak.
    if (shared_->fd >= 0) ::close(shared_->fd);
    shared_->fd = fd;
  } catch (const OvError& e) {
    diagnostics::warn("updater", "could not record relaunch stderr: {}", e.display());
  }
  // Set even when the log could not be opened: the restart then goes ahead without it. The release
  // store pairs with the acquire load in finish(), which therefore sees the descriptor stored
  // before it.
  shared_->requested.store(true, std::memory_order_release);
}

void Relaunch::finish(std::int32_t code) const {
  if (!shared_->requested.load(std::memory_order_acquire)) end_process(code);
  int fd = -1;
  {
    std::lock_guard lock(shared_->mutex);
    std::swap(fd, shared_->fd);
  }
  std::string error;
  std::string failure_line;
  if (bundle_) {
    const auto program = *bundle_ / "bin" / "orvenna";
    std::vector<std::string> args = restart_ ? restart_->args : platform::webview::current_arguments();
    // A program expects its own name as the first argument, so an empty list gets one.
    if (args.empty()) args.push_back(program.string());
    diagnostics::info("updater", "relaunching {}", program.string());
    // Replacing the process discards anything still buffered, so the log is flushed first.
    diagnostics::flush();
    platform::webview::ExecStreams streams{-1, -1, fd};
    error = platform::webview::exec_replace(program, args, streams);
    diagnostics::error("updater", "could not restart the application: {}", error);
    failure_line = "could not restart the application: " + error;
  } else {
    Command command;
    if (restart_) {
      command = *restart_;
    } else if (auto exe = platform::webview::current_executable()) {
      command = {*exe, platform::webview::current_arguments()};
    }
    diagnostics::info("updater", "relaunching {}", command.program.string());
    diagnostics::flush();
    platform::webview::ExecStreams streams;
    // Only standard error is redirected, and only if a log was opened.
    if (fd >= 0) streams.err = fd;
    error = command.program.empty() ? "the running executable is unknown"
                                    : platform::webview::exec_replace(command.program, command.args, streams);
    diagnostics::error("updater", "could not restart the application: {}", error);
    failure_line = "could not restart the application: " + error;
  }
  // The descriptor still belongs to this process after a failed replacement, so the reason goes to
  // the same file the new start would have used.
  if (fd >= 0) write_all(fd, failure_line + "\n");
  end_process(1);
}

}  // namespace relaunch
