/*
 * Runs the steps from finding a release to restarting into it. check asks the facility for a newer
 * release, download_locked fetches it, and install hands the package to the installer and asks for
 * the relaunch; update_check and the background loop chain the first two. The workflows share one
 * UpdateState, whose phase decides what they may do, and status changes are sent out through
 * published. manage must have run first, since the workflows look up their state and settings in
 * the application handle.
 */
#include "updates/workflows.hpp"

#include "diagnostics/log.hpp"
#include "error/ov_error.hpp"
#include "relaunch/relaunch.hpp"
#include "state/app_state.hpp"
#include "updates/facility.hpp"
#include "updates/minisign.hpp"

namespace updates {

namespace wv = platform::webview;

namespace {

UpdateState& state_of(const wv::AppHandle& app) { return app.state<UpdateState>(); }
Environment& env_of(const wv::AppHandle& app) { return app.state<Environment>(); }

UpdateStatus published(const wv::AppHandle& app, UpdateStatus status) {
  publish(app, status);
  return status;
}

std::string text_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const OvError& x) {
    return x.display();
  } catch (const std::exception& x) {
    return x.what();
  }
}

// The facility from the configuration; throws when it cannot be prepared.
Facility prepare(const Environment& env, const UpdateState& state) {
  const auto& config = *env.config;
  if (config.endpoints.empty()) throw OvError::other("no update endpoint");
  return Facility(env.http, config.endpoints.front(), minisign::parse_public_key_base64(config.pubkey),
                  state.current_version(), env.download_folder, env.max_package, env.limits);
}

}  // namespace

void manage(const wv::AppHandle& app, std::string current_version, Environment environment) {
  app.manage(std::make_shared<UpdateState>(std::move(current_version)));
  app.manage(std::make_shared<Environment>(std::move(environment)));
}

rt::Task<UpdateStatus> check(wv::AppHandle app) {
  auto& st = state_of(app);
  auto& env = env_of(app);
  // busy stays alive until the coroutine returns, across its suspensions, so another workflow that
  // tries the gate meanwhile gives up.
  auto busy = st.try_busy();
  if (!busy) co_return st.status();
  const auto phase = st.phase();
  if (phase == phase::kReady || phase == phase::kInstalling || phase == phase::kDownloading) co_return st.status();
  if (!env.config) {
    diagnostics::debug("updater", "no updater configuration; skipping check");
    co_return st.status();
  }
  published(app, st.check_starts());
  std::optional<Facility> facility;
  std::exception_ptr unavailable;
  try {
    facility.emplace(prepare(env, st));
  } catch (const std::exception&) {
    unavailable = std::current_exception();
  }
  if (unavailable) {
    diagnostics::warn("updater", "updater unavailable: {}", text_of(unavailable));
    co_return published(app, st.facility_unavailable());
  }
  std::exception_ptr failure;
  std::optional<Release> release;
  try {
    release = co_await facility->check(env.timing.feed_timeout);
  } catch (const std::exception&) {
    // Cancellation must leave the coroutine as an exception; stored as a failure it would be
    // published as a failed check.
    if (rt::is_cancellation(std::current_exception())) throw;
    failure = std::current_exception();
  }
  if (failure) {
    diagnostics::warn("updater", "check failed: {}", text_of(failure));
    co_return published(app, st.check_fails());
  }
  if (!release) {
    diagnostics::info("updater", "check: already up to date");
    co_return published(app, st.no_newer_release());
  }
  diagnostics::info("updater", "update available: {} -> {}", st.current_version(), release->version);
  co_return published(app, st.newer_release_found(std::move(*release)));
}

// prefetch_available, update_download and install call this with the gate in hand. user goes only
// to download_fails, which so learns whether the download was asked for or ran in the background.
rt::Task<UpdateStatus> download_locked(wv::AppHandle app, bool user) {
  auto& st = state_of(app);
  auto& env = env_of(app);
  const auto phase = st.phase();
  auto release = st.release();
  if (phase == phase::kReady || phase == phase::kInstalling || !release) co_return st.status();
  published(app, st.download_starts());

  std::exception_ptr failure;
  SharedPackage package;
  try {
    if (!env.config) throw OvError::other("no updater configuration");
    auto facility = prepare(env, st);
    // Publications are throttled on the timing record's clock; the chunks between are counted only.
    auto last = env.timing.now();
    const auto interval = env.timing.progress_interval;
    // Runs during the co_await below and may refer to this coroutine's locals because they outlive
    // that wait. With a 150 ms interval and chunks at 100, 160, 300 and 320 ms after the start,
    // those at 160 and 320 are published: 300 is just 140 after the last one.
    auto progress = [&app, &st, &env, &last, interval](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
      const auto now = env.timing.now();
      if (now < last || now - last < interval) return;
      published(app, st.download_progress(downloaded, total));
      last = now;
    };
    Facility::Progress on_progress = progress;
    // The download consumes a copy, so release keeps its version for the log line after it.
    Release wanted = *release;
    package = co_await facility.download(std::move(wanted), env.timing.download_timeout, std::move(on_progress));
  } catch (const std::exception&) {
    if (rt::is_cancellation(std::current_exception())) throw;
    failure = std::current_exception();
  }
  if (failure) {
    diagnostics::warn("updater", "download failed: {}", text_of(failure));
    co_return published(app, st.download_fails(user));
  }
  diagnostics::info("updater", "download verified: {}", release->version);
  co_return published(app, st.download_verified(std::move(package)));
}

rt::Task<void> prefetch_available(wv::AppHandle app) {
  auto& st = state_of(app);
  auto busy = st.try_busy();
  if (!busy) co_return;
  // The gate was free between the check and this call, so another workflow may have moved the
  // phase on.
  if (st.phase() != phase::kAvailable) co_return;
  co_await download_locked(app, false);
}

rt::Task<UpdateStatus> update_check(wv::AppHandle app) {
  auto status = co_await check(app);
  // check has returned and given up the gate, so the detached download can take it, and the caller
  // gets its answer without waiting for the package.
  if (status.phase == phase::kAvailable) rt::spawn_detached(prefetch_available(app));
  co_return status;
}

rt::Task<UpdateStatus> update_download(wv::AppHandle app) {
  auto& st = state_of(app);
  auto busy = st.try_busy();
  if (!busy) co_return st.status();
  co_return co_await download_locked(app, true);
}

rt::Task<UpdateStatus> install(wv::AppHandle app) {
  auto& st = state_of(app);
  auto& env = env_of(app);
  auto busy = st.try_busy();
  if (!busy) co_return st.status();
  if (st.phase() == phase::kAvailable) {
    // The gate is already held here, so the download runs through download_locked; update_download
    // would find it taken and just return the status.
    auto status = co_await download_locked(app, true);
    if (status.phase != phase::kReady) co_return status;
  }
  auto& audio = app.state<state::AppState>();
  // Taken before the look at the audio state and held to the end of the coroutine, so no lifecycle
  // operation can begin while the installer runs.
  auto lifecycle = audio.lifecycle.try_lock();
  if (!lifecycle) {
    diagnostics::warn("updater", "install blocked: audio lifecycle operation in progress");
    co_return published(app, st.install_refused());
  }
  bool active = false;
  {
    // The inner lock is held just for this block, so it is free again before the co_await on the
    // installer.
    auto g = audio.inner.lock();
    const auto p = g->phase;
    active = g->bridge != nullptr || p == state::Phase::Waiting || p == state::Phase::Starting ||
             p == state::Phase::Running || p == state::Phase::Stopping;
  }
  if (active) {
    diagnostics::warn("updater", "install blocked: audio is active");
    co_return published(app, st.install_refused());
  }
  // Comes after the refusals above, so that a refused install leaves the package in the state for
  // another try.
  auto taken = st.take_for_install();
  if (!taken) co_return st.status();
  SharedPackage package = std::move(taken->first);
  taken.reset();
  auto status = published(app, st.install_starts());

  const auto& relaunch = app.state<relaunch::Relaunch>();
  const auto root = relaunch.bundle();
  std::exception_ptr failure;
  bool task_failed = false;
  try {
    if (!root) throw OvError::other("the program does not run from an install tree");
    // The job owns copies of what it needs, so it does not refer to this coroutine's frame while
    // it runs.
    auto job = [package, tree = *root, limits = env.limits] {
      install_package(package->file, package->version, tree, limits);
    };
    co_await rt::spawn_blocking(std::move(job));
  } catch (const OvError&) {
    failure = std::current_exception();
  } catch (const std::exception&) {
    if (rt::is_cancellation(std::current_exception())) throw;
    failure = std::current_exception();
    task_failed = true;
  }
  if (failure) {
    if (task_failed) {
      diagnostics::warn("updater", "installer task failed: {}", text_of(failure));
    } else {
      diagnostics::warn("updater", "install failed: {}", text_of(failure));
    }
    co_return published(app, st.install_fails());
  }
  diagnostics::info("updater", "installed; restarting");
  relaunch.request(app);
  app.exit(0);
  co_return status;
}

namespace {

rt::Task<void> background_loop(wv::AppHandle app) {
  // A copy, fixed for the life of the loop. There is no handler here: an exception leaving check
  // or prefetch_available, such as a cancellation, ends the loop.
  const Timing timing = env_of(app).timing;
  co_await rt::sleep(timing.first_check);
  for (;;) {
    auto status = co_await check(app);
    if (status.phase == phase::kAvailable) co_await prefetch_available(app);
    co_await rt::sleep(timing.period);
  }
}

}  // namespace

void start_background_checks(wv::AppHandle app) { rt::spawn_detached(background_loop(std::move(app))); }

}  // namespace updates
