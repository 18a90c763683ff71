/*
 * Keeps the update record behind one mutex and offers it as copied snapshots. Each change method
 * locks, edits its fields and returns a copy made before the lock goes, so the caller can publish
 * a consistent status without holding it. The busy flag is separate: the change methods do not
 * check it, so a workflow has to take try_busy() itself and keep the permit while it runs.
 * release_ and package_ carry results from check to download to installation.
 */
#include "updates/state.hpp"

#include <system_error>

namespace updates {

Package::~Package() {
  std::error_code ec;
  // The error_code form is used because a destructor must not throw; a file already gone is no
  // error.
  std::filesystem::remove(file, ec);
}

void to_json(platform::webview::Json& j, const UpdateStatus& s) {
  j = platform::webview::Json::object();
  j["phase"] = s.phase;
  j["currentVersion"] = s.current_version;
  // Absent values are written as null, so the object has the same keys each time.
  j["version"] = s.version ? platform::webview::Json(*s.version) : platform::webview::Json(nullptr);
  j["notes"] = s.notes ? platform::webview::Json(*s.notes) : platform::webview::Json(nullptr);
  j["downloaded"] = s.downloaded;
  j["total"] = s.total ? platform::webview::Json(*s.total) : platform::webview::Json(nullptr);
  j["error"] = s.error ? platform::webview::Json(*s.error) : platform::webview::Json(nullptr);
}

UpdateState::UpdateState(std::string current_version) : current_version_(std::move(current_version)) {}

UpdateState::Busy::~Busy() {
  // A moved-from permit has a null state_, so the gate is opened once, by the last holder. The
  // UpdateState must outlive the permit.
  if (state_ != nullptr) state_->busy_.store(false, std::memory_order_release);
}

std::optional<UpdateState::Busy> UpdateState::try_busy() {
  bool expected = false;
  if (!busy_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return std::nullopt;
  return Busy(this);
}

UpdateStatus UpdateState::snapshot() const {
  return {phase_, current_version_, version_, notes_, downloaded_, total_, error_};
}

UpdateStatus UpdateState::status() const {
  std::lock_guard lock(mutex_);
  return snapshot();
}

std::string_view UpdateState::phase() const {
  std::lock_guard lock(mutex_);
  // The phase texts are the static ones of the phase namespace.
  for (auto p : {phase::kIdle, phase::kChecking, phase::kCurrent, phase::kAvailable, phase::kDownloading, phase::kReady,
                 phase::kInstalling, phase::kError}) {
    // Returns the constant, not a view of phase_, whose text may change once the lock is released.
    if (p == phase_) return p;
  }
  return phase::kIdle;
}

std::optional<Release> UpdateState::release() const {
  std::lock_guard lock(mutex_);
  return release_;
}

UpdateStatus UpdateState::check_starts() {
  std::lock_guard lock(mutex_);
  phase_ = phase::kChecking;
  version_.reset();
  notes_.reset();
  error_.reset();
  release_.reset();
  package_.reset();
  return snapshot();
}

UpdateStatus UpdateState::facility_unavailable() {
  std::lock_guard lock(mutex_);
  phase_ = phase::kError;
  error_ = code::kCheck;
  return snapshot();
}

UpdateStatus UpdateState::no_newer_release() {
  std::lock_guard lock(mutex_);
  phase_ = phase::kCurrent;
  version_.reset();
  notes_.reset();
  release_.reset();
  package_.reset();
  return snapshot();
}

UpdateStatus UpdateState::newer_release_found(Release release) {
  std::lock_guard lock(mutex_);
  phase_ = phase::kAvailable;
  // Version and notes are copied before the move below empties release.
  version_ = release.version;
  notes_ = release.notes;
  release_ = std::move(release);
  package_.reset();
  return snapshot();
}

UpdateStatus UpdateState::check_fails() {
  std::lock_guard lock(mutex_);
  phase_ = phase::kError;
  error_ = code::kCheck;
  release_.reset();
  package_.reset();
  return snapshot();
}

UpdateStatus UpdateState::download_starts() {
  std::lock_guard lock(mutex_);
  phase_ = phase::kDownloading;
  downloaded_ = 0;
  total_.reset();
  error_.reset();
  return snapshot();
}

UpdateStatus UpdateState::download_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  std::lock_guard lock(mutex_);
  downloaded_ = downloaded;
  total_ = total;
  return snapshot();
}

UpdateStatus UpdateState::download_verified(SharedPackage package) {
  std::lock_guard lock(mutex_);
  phase_ = phase::kReady;
  // Reads through package, which must not be null, so this has to come before the move.
  downloaded_ = package->size;
  total_ = package->size;
  package_ = std::move(package);
  return snapshot();
}

// release_ is kept, so the phase goes back to available and the download can be tried again; user
// decides only whether an error is shown.
UpdateStatus UpdateState::download_fails(bool user) {
  std::lock_guard lock(mutex_);
  phase_ = phase::kAvailable;
  if (user) {
    error_ = code::kDownload;
  } else {
    error_.reset();
  }
  package_.reset();
  return snapshot();
}

UpdateStatus UpdateState::install_refused() {
  std::lock_guard lock(mutex_);
  error_ = code::kAudioActive;
  return snapshot();
}

std::optional<std::pair<SharedPackage, Release>> UpdateState::take_for_install() {
  std::lock_guard lock(mutex_);
  if (!package_ || !release_) return std::nullopt;
  // The exchange empties package_, so a second call gets none; the release is copied and stays in
  // the record.
  return std::pair{std::exchange(package_, nullptr), *release_};
}

UpdateStatus UpdateState::install_starts() {
  std::lock_guard lock(mutex_);
  phase_ = phase::kInstalling;
  error_.reset();
  package_.reset();
  return snapshot();
}

UpdateStatus UpdateState::install_fails() {
  std::lock_guard lock(mutex_);
  // package_ is not restored, so take_for_install() yields none until another download is
  // verified.
  phase_ = phase::kAvailable;
  error_ = code::kInstall;
  return snapshot();
}

void publish(const platform::webview::AppHandle& app, const UpdateStatus& status) {
  (void)app.emit(kUpdateEvent, status);
}

}  // namespace updates
