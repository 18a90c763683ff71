/*
 * Checks which files an asset resolver will serve, by creating real files, a folder and a link
 * under a temporary directory and resolving each path against three scopes.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "support/app_fixture.hpp"
#include "platform/webview/assets.hpp"

namespace test_support {
namespace {

struct AssetsTest : ::testing::Test {
  std::filesystem::path dir = make_temp_dir();
  ~AssetsTest() override { std::filesystem::remove_all(dir); }
  std::filesystem::path touch(const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p;
  }
};

TEST_F(AssetsTest, ServesOnlyRegularFilesUnderTheScopes) {
  wv::Paths paths{dir / "data", dir / "cache", dir / "logs", dir / "tmp", dir / "res", dir / "run"};
  wv::AssetResolver assets({"$TEMP/app/**", "$APPCACHE/engine-test/**", "$RUNTIME/rec/**"}, paths);
  auto inside = touch(dir / "tmp/app/a/clip.wav");
  auto private_rec = touch(dir / "run/rec/audio/r.wav");
  auto test_rec = touch(dir / "cache/engine-test/rec.wav");
  auto outside = touch(dir / "tmp/other.wav");
  auto prefix = touch(dir / "tmp/application/x.wav");  // shares the scope's name as a prefix only
  std::filesystem::create_symlink(outside, dir / "tmp/app/link.wav");

  // The answer is the canonical path, so the expected side is made canonical too in case the
  // temporary folder is itself reached through a link.
  EXPECT_EQ(assets.resolve(inside), std::filesystem::canonical(inside));
  EXPECT_EQ(assets.resolve(test_rec), std::filesystem::canonical(test_rec));
  EXPECT_EQ(assets.resolve(private_rec), std::filesystem::canonical(private_rec));
  EXPECT_FALSE(assets.resolve(outside));
  EXPECT_FALSE(assets.resolve(prefix));
  // Starts with the scope's text but names dir/tmp/other.wav, so a comparison of unresolved text
  // would let it through.
  EXPECT_FALSE(assets.resolve(dir / "tmp/app/../other.wav"));
  EXPECT_FALSE(assets.resolve(dir / "tmp/app/link.wav"));  // a link out of the scope
  EXPECT_FALSE(assets.resolve(dir / "tmp/app/a"));         // a folder
  EXPECT_FALSE(assets.resolve(dir / "tmp/app/missing.wav"));
  EXPECT_FALSE(assets.resolve("tmp/app/a/clip.wav"));  // relative
  // A pattern of this form is refused when the resolver is built, not when a file is asked for.
  EXPECT_THROW(wv::AssetResolver({"$TEMP/*.wav"}, paths), wv::Error);
}

}  // namespace
}  // namespace test_support
