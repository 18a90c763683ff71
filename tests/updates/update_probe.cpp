// The running program of the end-to-end update test: installed at <root>/bin/orvenna of a 1.0.17
// tree, it checks the feed, downloads, installs and relaunches the way the application does.
//
//   orvenna <feed url> <public key> <log folder> <report file>
//
// A descriptor without close-on-exec is left open on purpose: the new start must not get it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "platform/webview/headless/headless.hpp"
#include "relaunch/relaunch.hpp"
#include "rt/task.hpp"
#include "state/app_state.hpp"
#include "support/app_fixture.hpp"
#include "support/test_certs.hpp"
#include "updates/workflows.hpp"

namespace wv = platform::webview;

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  test_support::trust_test_ca();
  const relaunch::Relaunch relaunch = relaunch::Relaunch::create();
  if (!relaunch.bundle()) return 3;
  (void)::open("/dev/null", O_RDONLY);
  const std::filesystem::path home = std::filesystem::path(argv[4]).parent_path();
  wv::Builder builder;
  builder.paths({home / "data", home / "cache", argv[3], home / "tmp", home / "res", home / "run"});
  builder.manage(std::make_shared<state::AppState>());
  builder.manage(relaunch);
  auto app = builder.build(test_support::two_windows(), {}, std::make_unique<wv::headless::HeadlessBackend>());
  auto handle = app.handle();
  updates::Environment env;
  env.config = wv::plugins::UpdaterConfig{{argv[1]}, argv[2]};
  env.download_folder = home / "downloads";
  updates::manage(handle, "1.0.17", std::move(env));
  auto status = rt::block_on(updates::check(handle));
  if (status.phase != "available") return 4;
  status = rt::block_on(updates::install(handle));
  if (status.phase != "installing" || !relaunch.requested()) return 5;
  relaunch.finish(0);
}
