#include "platform/webview/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/webview/error.hpp"

namespace platform::webview {

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

std::vector<std::string> current_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string::size_type start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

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
  for (int fd : saved) {
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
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
