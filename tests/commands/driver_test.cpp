// The virtual microphone's status, installer and uninstaller against the shipped stand-in tools in a
// temporary system root, with recorder tools where a test must see what ran.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/driver.hpp"
#include "error/ov_error.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using commands::DriverEnvironment;

// A file that can't be opened reads as an empty string, not as a failure. The recorder log depends
// on this: a tool that never ran left no log, and that must read as "no arguments".
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Turns success and failure into one comparable string. Only OvError is caught, so another kind of
// exception escapes and fails the test instead of passing as a message.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const OvError& e) {
    return e.display();
  }
  return "no error";
}

// Creates the parent folders first, because ofstream alone would fail silently when they are
// absent. An existing file is emptied.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "";
}

// The system root the stand-in tools resolve, and an environment over the shipped tools.
struct DriverRoot : ::testing::Test {
  // Declared first because members are initialised in declaration order and the paths below are
  // built from it.
  test_support::TempDir temp{"ov-driver"};
  fs::path root = temp.path() / "system";
  fs::path tools = OV_TOOL_FOLDER;
  DriverEnvironment env;
  fs::path bundle = root / "Plug-Ins" / "HAL" / "OrvennaMicrophone.driver";
  fs::path receipt = root / "receipts" / std::string(commands::kDriverReceiptId);

  DriverRoot() {
    ::setenv("OV_AUDIO_SYSTEM_ROOT", root.c_str(), 1);
    ::unsetenv("OV_OSASCRIPT_CANCEL");
    // The tools run as child processes and inherit the root from the variable set above. The
    // cancel variable is cleared as well, so a value from the surrounding environment can't turn
    // an uninstall into a cancelled one.
    env.bundle_path = bundle;
    // Named but not created here, so a test begins with no installer and has to add one itself.
    env.resource_dir = temp.path() / "resources";
    env.open_tool = tools / "open";
    env.receipt_tool = tools / "pkgutil";
    env.script_runner = tools / "osascript";
    // The real rm, so a test that checks for the bundle afterwards sees an actual deletion inside
    // the temporary root.
    env.remove_tool = "/bin/rm";
    env.restart_tool = tools / "killall";
  }
  // The environment belongs to the whole process and outlives the fixture, so both variables are
  // removed before another test runs.
  ~DriverRoot() override {
    ::unsetenv("OV_AUDIO_SYSTEM_ROOT");
    ::unsetenv("OV_OSASCRIPT_CANCEL");
  }

  // A tool that appends its arguments (one per line, NUL-separated) to `log` and exits `status`.
  fs::path recorder(const std::string& name, int status = 0, const std::string& then = "") {
    // `then` is shell text that runs after the arguments are logged and before the exit, so the
    // log is complete even if it kills or replaces the shell. Making a recorder again under the
    // same name rewrites the script but keeps appending to the same log.
    auto path = temp.path() / "bin" / name;
    fs::create_directories(path.parent_path());
    // The NUL after each argument keeps arguments with spaces or newlines apart. The log path sits
    // in single quotes, so the temporary path must not contain one. A call without arguments would
    // still log one empty entry.
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\0' \"$@\" >> '" << (temp.path() / (name + ".log")).string() << "'\n"
                        << then << "\nexit " << status << "\n";
    // A file made by ofstream has no execute permission, and the tool could not be started without
    // it.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  // Splits the log at its NUL bytes, so the result holds the arguments of all runs so far, one
  // after another. Text after the last NUL would be dropped.
  std::vector<std::string> recorded(const std::string& name) {
    std::vector<std::string> args;
    std::string all = read(temp.path() / (name + ".log")), arg;
    for (char c : all) {
      if (c == '\0') {
        args.push_back(arg);
        arg.clear();
      } else {
        arg += c;
      }
    }
    return args;
  }
  // The null listing stands for no device information: micPresent is then false, while the bundle
  // and installer flags still come from the file system.
  std::string status_json() { return Json(commands::bridge_driver_status_from_listing(env, nullptr)).dump(); }
  using Json = commands::Json;
};

TEST_F(DriverRoot, StatusAndTheOrderOfInstallerCandidates) {
  // Compared as dumped text, so the key names and their order are part of the check.
  EXPECT_EQ(status_json(), R"({"platformSupported":true,"micName":"Orvenna Microphone","micPresent":false,)"
                           R"("legacySpeakerPresent":false,"driverBundlePresent":false,"installerAvailable":false})");
  EXPECT_EQ(error_of([&] { commands::open_driver_installer(env); }),
            "OrvennaAudio.pkg was not found. Build it with packaging/orvenna-audio-driver/build-pkg.sh or use a "
            "packaged app build.");

  // Copies, not references: they stay valid when resource_dir is reset further down.
  const fs::path res = *env.resource_dir, dev = temp.path() / "checkout";
  env.project_root = dev;
  const fs::path candidates[] = {res / "OrvennaAudio.pkg", res / "orvenna-audio-driver" / "OrvennaAudio.pkg",
                                 dev / "packaging/orvenna-audio-driver/dist/OrvennaAudio.pkg",
                                 dev / "packaging/orvenna-audio-driver/scripts/OrvennaAudio.pkg"};
  // Added from the last to the first: each newly present one wins.
  for (int i = 3; i >= 0; --i) {
    touch(candidates[i]);
    EXPECT_EQ(commands::find_driver_artifact(env).value_or(""), candidates[i]) << i;
  }
  // Without a resource folder the first two candidates drop out although their files still exist,
  // so the third, under the checkout, wins.
  env.resource_dir.reset();
  EXPECT_EQ(commands::find_driver_artifact(env).value_or(""), candidates[2]);

  // An empty directory at the bundle path is enough for driver_bundle_present.
  fs::create_directories(bundle);
  audio::devices::DeviceListing listing;
  audio::devices::AudioDevice vmic;
  vmic.name = "Orvenna Microphone";
  listing.inputs.push_back(vmic);
  auto s = commands::bridge_driver_status_from_listing(env, &listing);
  EXPECT_FALSE(s.mic_present);  // an input of that name is not the device
  // The same device as an output is what counts as the microphone being present. The installer
  // flag holds too, through the package still lying under the checkout.
  vmic.direction = audio::devices::Direction::Output;
  listing.outputs.push_back(vmic);
  s = commands::bridge_driver_status_from_listing(env, &listing);
  EXPECT_TRUE(s.mic_present && s.driver_bundle_present && s.installer_available);
}

TEST_F(DriverRoot, OpenFailsToStartOrExitsUnsuccessfully) {
  const auto pkg = *env.resource_dir / "OrvennaAudio.pkg";
  // An empty file will do as the package, since the openers used in this test don't read it.
  touch(pkg);
  // A tool that can't be started gives the system's error text, while one that started and failed
  // gives its exit status or signal below.
  env.open_tool = temp.path() / "bin" / "missing";
  EXPECT_EQ(error_of([&] { commands::open_driver_installer(env); }),
            "open " + pkg.string() + ": No such file or directory");
  env.open_tool = recorder("open", 3);
  EXPECT_EQ(error_of([&] { commands::open_driver_installer(env); }),
            "open " + pkg.string() + " exited with exit status: 3");
  // The shell kills itself, so the caller sees a signal instead of an exit status and the script's
  // final exit line is not reached.
  env.open_tool = recorder("open", 0, "kill -9 $$");
  EXPECT_EQ(error_of([&] { commands::open_path(env, "https://orvenna.example/"); }),
            "open https://orvenna.example/ exited with signal 9");
  env.open_tool = recorder("open");
  EXPECT_EQ(error_of([&] { commands::open_driver_installer(env); }), "no error");
  // The log also holds the arguments of the failing runs above, so only the last entry is sure to
  // belong to this one.
  EXPECT_EQ(recorded("open").back(), pkg.string());
}

TEST_F(DriverRoot, UninstallRunsOnlyWhenSomethingIsInstalled) {
  const auto runner = recorder("osascript");
  env.script_runner = runner;
  // Neither bundle nor receipt exists, so the uninstall succeeds without asking for privileges:
  // the runner's log stays empty.
  EXPECT_EQ(error_of([&] { commands::uninstall_driver(env); }), "no error");
  EXPECT_TRUE(recorded("osascript").empty());

  // A receipt without the bundle still runs the removal, which forgets it and restarts the server.
  env.script_runner = tools / "osascript";
  touch(receipt);
  EXPECT_EQ(error_of([&] { commands::uninstall_driver(env); }), "no error");
  EXPECT_FALSE(fs::exists(receipt));
  EXPECT_TRUE(fs::exists(root / "audio-server.restart"));

  fs::create_directories(bundle / "Contents");
  touch(receipt);
  ::setenv("OV_OSASCRIPT_CANCEL", "1", 1);
  // With the cancel variable set the script runner exits with 1, which is reported as such, and
  // the bundle and receipt are both left in place.
  EXPECT_EQ(error_of([&] { commands::uninstall_driver(env); }),
            "Orvenna audio driver uninstall exited with exit status: 1");
  EXPECT_TRUE(fs::exists(bundle) && fs::exists(receipt));
  ::unsetenv("OV_OSASCRIPT_CANCEL");

  // The privileged command's status is always 0: a removal that failed is found by looking.
  env.remove_tool = "/bin/false";
  EXPECT_EQ(error_of([&] { commands::uninstall_driver(env); }),
            "Orvenna audio driver uninstall did not remove " + bundle.string());
  // This time the bundle is deleted, so the check moves on to the receipt, which the recorder
  // still claims to know because it exits 0 on each query.
  env.remove_tool = "/bin/rm";
  env.receipt_tool = recorder("pkgutil");  // knows every receipt and forgets none
  EXPECT_EQ(error_of([&] { commands::uninstall_driver(env); }),
            "Orvenna audio driver uninstall did not remove " + std::string(commands::kDriverReceiptId));
  EXPECT_FALSE(fs::exists(bundle));

  // The bundle is gone by now. It is the recorder's answer about the receipt that keeps the
  // uninstall from returning early, so the absent runner is actually tried.
  env.script_runner = temp.path() / "bin" / "absent";
  EXPECT_EQ(error_of([&] { commands::uninstall_driver(env); }),
            "uninstall Orvenna audio driver: No such file or directory");
}

TEST_F(DriverRoot, AwkwardPathsReachTheShellIntact) {
  // Characters that are special in single quotes, in double quotes or in the AppleScript literal,
  // plus a newline. The path passes through both layers, and a slip in either would change it.
  const std::string awkward = "HAL 'q' \"dq\" back\\slash $HOME `id` \nline";
  env.bundle_path = temp.path() / awkward / "OrvennaMicrophone.driver";
  fs::create_directories(env.bundle_path / "Contents");
  // Logs the arguments and then becomes the real rm, so both what was passed and what it did can
  // be checked.
  env.remove_tool = recorder("rm", 0, "exec /bin/rm \"$@\"");
  EXPECT_EQ(error_of([&] { commands::uninstall_driver(env); }), "no error");
  // Exactly two arguments: a path that was split at a space or had $HOME expanded would show up as
  // extra or altered entries.
  EXPECT_EQ(recorded("rm"), (std::vector<std::string>{"-rf", env.bundle_path.string()}));
  EXPECT_FALSE(fs::exists(env.bundle_path));
  // The oddly named parent folder stays, so the removal was limited to the bundle itself.
  EXPECT_TRUE(fs::exists(temp.path() / awkward));
}

// The built package through the shipped opener and installer, then the uninstaller.
TEST_F(DriverRoot, InstallThenUninstallTheBuiltPackage) {
  fs::create_directories(*env.resource_dir);
  // The first place searched, so this package is the one opened.
  fs::copy_file(OV_DRIVER_PACKAGE, *env.resource_dir / "OrvennaAudio.pkg");
  EXPECT_EQ(error_of([&] { commands::open_driver_installer(env); }), "no error");
  EXPECT_TRUE(fs::exists(bundle / "Contents" / "Linux" / "OrvennaMicrophone.so"));
  EXPECT_TRUE(fs::exists(receipt));
  EXPECT_TRUE(fs::exists(root / "audio-server.restart"));
  // The bundle and installer are now found, but micPresent stays false because status_json passes
  // no device listing.
  EXPECT_EQ(status_json(), R"({"platformSupported":true,"micName":"Orvenna Microphone","micPresent":false,)"
                           R"("legacySpeakerPresent":false,"driverBundlePresent":true,"installerAvailable":true})");

  EXPECT_EQ(error_of([&] { commands::uninstall_driver(env); }), "no error");
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_FALSE(fs::exists(receipt));
}

TEST(UninstallScript, QuotesForTheShellThenEscapesForTheLiteral) {
  DriverEnvironment env;
  env.bundle_path = "/HAL/it's \"x\".driver";
  env.remove_tool = "/bin/rm";
  env.receipt_tool = "/t/pkgutil";
  env.restart_tool = "/t/killall";
  // A single quote can't be escaped inside single quotes, so the quoting closes, adds \' and opens
  // again: it's becomes 'it'\''s'.
  EXPECT_EQ(commands::shell_quote("it's"), R"('it'\''s')");
  // The finished shell command is escaped once more for AppleScript, which doubles backslashes and
  // puts one before double quotes. So '\'' in the path turns into '\\'' and "x" into \"x\". The
  // closing `|| true` makes the status 0 whatever happened before it, which is why the uninstaller
  // checks the results itself.
  EXPECT_EQ(commands::uninstall_script(env),
            R"(do shell script "'/bin/rm' -rf '/HAL/it'\\''s \"x\".driver'; '/t/pkgutil' --forget )"
            R"('com.orvenna.pkg.OrvennaAudio' >/dev/null 2>&1 || true; '/t/killall' 'coreaudiod' >/dev/null 2>&1 )"
            R"(|| true" with administrator privileges)");
}

TEST(DriverPackage, BuildScriptRegistersTheReceiptTheProgramChecks) {
  std::string script = read(OV_SOURCE_DIR "/packaging/orvenna-audio-driver/build-pkg.sh");
  // The identifier is written both in the build script and in the program. If they differed, an
  // installed receipt would not be recognised. The newline in the search makes a longer identifier
  // with the same beginning fail.
  EXPECT_NE(script.find("IDENTIFIER=" + std::string(commands::kDriverReceiptId) + "\n"), std::string::npos);
}

}  // namespace
