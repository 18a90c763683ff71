#pragma once
// The shared record of the self-update workflows and its public face, the status every window shows.
//
//   UpdateState::mutex   short, blocking; only reads and changes fields, never held across a wait,
//                        a network call, a file operation or an emit.
//   busy gate            one permit, only ever tried (try_busy()): a check, a download and an
//                        installation exclude each other; a status read never takes it.
//
// Every change is one method named after its row of the change table. It returns the snapshot
// taken while the mutex was still held; publish() then sends it as "app-update" to every window
// after the mutex is gone.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/webview/app.hpp"

namespace updates {

inline constexpr std::string_view kUpdateEvent = "app-update";

// What the release feed offers: the release on offer and where its package is.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // https only
  std::string signature;  // the whole signature file, decoded from the feed's base64
};

// A downloaded package whose signature, listing and version were checked. The file is private to
// this process and removed when the last reference goes.
struct Package {
  std::filesystem::path file;
  std::uint64_t size = 0;
  std::string version;  // the archive's own VERSION
  Package(std::filesystem::path f, std::uint64_t s, std::string v)
      : file(std::move(f)), size(s), version(std::move(v)) {}
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;
  ~Package();
};
using SharedPackage = std::shared_ptr<Package>;

// Serialised as {"phase","currentVersion","version","notes","downloaded","total","error"}.
struct UpdateStatus {
  std::string phase;
  std::string current_version;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::string> error;

  bool operator==(const UpdateStatus&) const = default;
};
void to_json(platform::webview::Json& j, const UpdateStatus& s);

namespace phase {
inline constexpr std::string_view kIdle = "idle", kChecking = "checking", kCurrent = "current",
                                  kAvailable = "available", kDownloading = "downloading", kReady = "ready",
                                  kInstalling = "installing", kError = "error";
}
namespace code {
inline constexpr std::string_view kCheck = "check", kDownload = "download", kInstall = "install",
                                  kAudioActive = "audio-active";
}

class UpdateState {
 public:
  explicit UpdateState(std::string current_version);
  UpdateState(const UpdateState&) = delete;
  UpdateState& operator=(const UpdateState&) = delete;

  UpdateStatus status() const;
  std::string_view phase() const;
  std::optional<Release> release() const;
  const std::string& current_version() const { return current_version_; }

  // The busy gate: a held permit, or none when another workflow has it.
  class Busy {
   public:
    Busy(Busy&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Busy& operator=(Busy&&) = delete;
    ~Busy();

   private:
    friend class UpdateState;
    explicit Busy(UpdateState* s) : state_(s) {}
    UpdateState* state_;
  };
  std::optional<Busy> try_busy();

  // The change table.
  UpdateStatus check_starts();
  UpdateStatus facility_unavailable();
  UpdateStatus no_newer_release();
  UpdateStatus newer_release_found(Release release);
  UpdateStatus check_fails();
  UpdateStatus download_starts();
  UpdateStatus download_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total);
  UpdateStatus download_verified(SharedPackage package);
  UpdateStatus download_fails(bool user);
  UpdateStatus install_refused();
  // Takes the package out; none (and no change) when there is no package or no release.
  std::optional<std::pair<SharedPackage, Release>> take_for_install();
  UpdateStatus install_starts();
  UpdateStatus install_fails();

 private:
  UpdateStatus snapshot() const;  // mutex held

  mutable std::mutex mutex_;
  std::string phase_{phase::kIdle};
  const std::string current_version_;
  std::optional<std::string> version_;
  std::optional<std::string> notes_;
  std::uint64_t downloaded_ = 0;
  std::optional<std::uint64_t> total_;
  std::optional<std::string> error_;
  std::optional<Release> release_;
  SharedPackage package_;
  std::atomic<bool> busy_{false};
};

// Sends the snapshot to every window; an emit failure is ignored.
void publish(const platform::webview::AppHandle& app, const UpdateStatus& status);

}  // namespace updates
