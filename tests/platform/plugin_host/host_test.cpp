// The host refuses bundles it cannot trust to be a well-formed plug-in.
#include "platform/plugin_host/host.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using platform::plugin_host::HostError;
using platform::plugin_host::PlugIn;

// Each test works on its own copy of the built bundle, so it can rewrite files in it without
// changing the original.
class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle_ = tmp_ / "Copy.driver";
    fs::copy(OV_MICROPHONE_BUNDLE, bundle_, fs::copy_options::recursive);
  }

  // Replaces the whole Info file. The stream is a temporary, so the text is flushed and closed
  // before the next statement loads the bundle.
  void write_info(const std::string& text) { std::ofstream(bundle_ / "Contents" / "Info") << text; }

  // Must stay above tmp_, whose initialiser reads it.
  test_support::TempDir temp_{"ovhal-host"};
  fs::path tmp_ = temp_.path();
  fs::path bundle_;
};

TEST_F(BundleTest, LoadsAndReloadsACopiedBundle) {
  PlugIn plugin;
  plugin.load(bundle_);
  EXPECT_TRUE(plugin.loaded());
  plugin.reload();
  EXPECT_TRUE(plugin.loaded());
  // Loading over a loaded plug-in is an error, even with the same bundle; unload() has to come
  // first.
  EXPECT_THROW(plugin.load(bundle_), HostError);
  plugin.unload();
  EXPECT_FALSE(plugin.loaded());
}

TEST_F(BundleTest, RefusesMalformedBundles) {
  // Shared by the first four cases, so what they vary is the executable or the factory. The last
  // two keep those and vary the type.
  const std::string type = "type=443ABAB8-E7B3-491A-B985-BEB9187030DB\n";
  const struct {
    const char* name;
    std::string info;
  } cases[] = {
      {"no executable", "identifier=x\nfactory=Loopwell_Create\n" + type},
      {"executable outside the bundle", "identifier=x\nexecutable=../../x.so\nfactory=Loopwell_Create\n" + type},
      {"missing library", "identifier=x\nexecutable=none.so\nfactory=Loopwell_Create\n" + type},
      {"wrong factory", "identifier=x\nexecutable=OrvennaMicrophone.so\nfactory=Other_Create\n" + type},
      {"a type the factory refuses",
       "identifier=x\nexecutable=OrvennaMicrophone.so\nfactory=Loopwell_Create\ntype=EEA5773D-CC43-49F1-8E00-"
       "8F96E7D23B17\n"},
      {"a type that is no UUID", "identifier=x\nexecutable=OrvennaMicrophone.so\nfactory=Loopwell_Create\ntype=zz\n"},
  };
  for (const auto& c : cases) {
    write_info(c.info);
    // A new object for each case, so a refused load cannot affect the next one.
    PlugIn plugin;
    EXPECT_THROW(plugin.load(bundle_), HostError) << c.name;
    EXPECT_FALSE(plugin.loaded()) << c.name;
  }
  PlugIn plugin;
  EXPECT_THROW(plugin.load(tmp_ / "absent.driver"), HostError);
}

}  // namespace
