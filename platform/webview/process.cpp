#include "platform/webview/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/webview/error.hpp"

namespace platform::webview {

namespace {

struct Launch {
  std::optional<std::filesystem::path> executable;
  std::vector<std::string> arguments;
};

Launch read_launch() {
  Launch l;
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) l.executable = std::move(path);
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string::size_type start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    l.arguments.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return l;
}

const Launch& launch() {
  static const Launch l = read_launch();
  return l;
}

// Read as the process loads: an update replaces the executable by rename, after which the
// process's own link names a deleted file and the program could no longer be started again.
[[maybe_unused]] const bool g_launch_read = (launch(), true);

// Marks every descriptor from 3 up close-on-exec, so the new image inherits only its standard
// streams: a listening socket left open would keep the new start from binding its own port.
void close_on_exec_from_3() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: walk the open descriptors instead.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd < 3 || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

}  // namespace

std::optional<std::filesystem::path> current_executable() { return launch().executable; }

std::vector<std::string> current_arguments() { return launch().arguments; }

namespace {

// Points `target` at `fd`, or at the null device for -1; leaves it alone for kKeep.
bool redirect(int fd, int target) {
  if (fd == ExecStreams::kKeep) return true;
  int source = fd;
  if (fd == -1) {
    source = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (source < 0) return false;
  }
  if (source == target) {
    // dup2 to itself keeps close-on-exec set; clear it so the stream survives exec.
    int flags = ::fcntl(target, F_GETFD);
    return flags >= 0 && ::fcntl(target, F_SETFD, flags & ~FD_CLOEXEC) == 0;
  }
  bool ok = ::dup2(source, target) >= 0;
  if (fd == -1) ::close(source);
  return ok;
}

}  // namespace

std::string exec_replace(const std::filesystem::path& program, const std::vector<std::string>& args,
                         ExecStreams streams) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Keep copies of the current streams so a failed exec can put them back.
  int saved[3] = {::dup(0), ::dup(1), ::dup(2)};
  if (!redirect(streams.in, 0) || !redirect(streams.out, 1) || !redirect(streams.err, 2)) {
    int err = errno;
    for (int i = 0; i < 3; ++i) {
      if (saved[i] >= 0) {
        ::dup2(saved[i], i);
        ::close(saved[i]);
      }
    }
    return os_error_text(err);
  }
  close_on_exec_from_3();
  ::execv(program.c_str(), argv.data());
  int err = errno;
  for (int i = 0; i < 3; ++i) {
    if (saved[i] >= 0) {
      ::dup2(saved[i], i);
      ::close(saved[i]);
    }
  }
  return os_error_text(err);
}

}  // namespace platform::webview
