#pragma once
// The relaunch record. An update installation cannot start the new version from inside the event
// loop, so it records the wish here and asks the loop to exit; when the loop has ended, start-up
// hands the exit code to finish(), which either ends the process with it or replaces the process
// with the new start. The record also holds an open file, "relaunch-error.log" in the log folder,
// that receives the new start's standard error, so a failed relaunch leaves a trace.
//
// Copies share the request flag and the stored descriptor: start-up keeps one copy and registers
// another as managed state.
//
// On Linux the "bundle" is the install tree around the program: <root>/bin/orvenna with
// <root>/VERSION beside it. The new start is <root>/bin/orvenna, named by the tree and not by the
// running image, so that after an update has swapped the trees it is the new program that starts;
// it gets the original arguments, stdin and stdout on the null device and stderr on the error log.
// A program outside an install tree (a build tree) has no bundle: the new start is then the running
// executable again (stdin and stdout kept).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::webview {
class AppHandle;
}

namespace relaunch {

// The program and arguments (the name the program sees first) of a new start.
struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
};

class Relaunch {
 public:
  // From the running executable and its arguments, as they were when the process started.
  static Relaunch create();
  // `restart` replaces the running executable and its arguments as the unbundled new start.
  explicit Relaunch(std::optional<std::filesystem::path> bundle, std::optional<Command> restart = std::nullopt);

  // The install tree around an executable at <root>/bin/orvenna with a VERSION file at <root>, or none.
  static std::optional<std::filesystem::path> bundle_of(const std::filesystem::path& executable);

  const std::optional<std::filesystem::path>& bundle() const { return bundle_; }
  bool requested() const { return shared_->requested.load(std::memory_order_acquire); }

  // Records a relaunch request, opening the error log in the application's log folder.
  void request(const platform::webview::AppHandle& app) const;
  void request(const std::filesystem::path& log_folder) const;

  // Ends the process with `code`, or replaces it with the new start when one was requested.
  // Never returns.
  [[noreturn]] void finish(std::int32_t code) const;

 private:
  struct Shared {
    std::atomic<bool> requested{false};
    std::mutex mutex;
    int fd = -1;
    ~Shared();
  };

  std::optional<std::filesystem::path> bundle_;
  std::optional<Command> restart_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace relaunch
