#pragma once
// The virtual microphone's status, installer and uninstaller.
//
// The plug-in is never loaded by the application: an installer package puts its bundle into the
// audio server's plug-in folder and the server loads it from there. Everything these functions
// need of the system (where the bundle goes, where the package may lie, the receipt identifier the
// package registers, the tools that open, query and remove) is one DriverEnvironment, built once
// from configuration and kept in the application's managed state; tests build their own inside a
// temporary folder with recorder tools.
//
// Nothing is cached: each call looks at the file system and the receipts afresh. Every function
// that starts a tool waits for it (the uninstall also for the user at the credentials prompt), so
// each runs on the blocking pool.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "audio/devices/devices.hpp"
#include "commands/dispatcher.hpp"

namespace commands {

inline constexpr std::string_view kDriverPackageName = "OrvennaAudio.pkg";
inline constexpr std::string_view kDriverPackageFolder = "orvenna-audio-driver";
inline constexpr std::string_view kDriverBundleName = "OrvennaMicrophone.driver";
// The identifier the package registers its receipt under; packaging/orvenna-audio-driver/build-pkg.sh
// writes the same value.
inline constexpr std::string_view kDriverReceiptId = "com.orvenna.pkg.OrvennaAudio";

struct DriverEnvironment {
  std::filesystem::path bundle_path;
  // The application's resource folder; none when it cannot be resolved.
  std::optional<std::filesystem::path> resource_dir;
  // A development checkout's root; only debug and test builds know one.
  std::optional<std::filesystem::path> project_root;
  std::string receipt_id{kDriverReceiptId};
  std::filesystem::path open_tool;
  std::filesystem::path receipt_tool;   // --pkg-info <id>, --forget <id>
  std::filesystem::path script_runner;  // -e 'do shell script "…" with administrator privileges'
  std::filesystem::path remove_tool;    // rm -rf <path>
  std::filesystem::path restart_tool;   // restarts the audio server: <tool> <server name>
  std::string audio_server = "coreaudiod";

  // The program's: the simulated audio server's plug-in folder, the given resource folder, and
  // the stand-in tools shipped in the program's "tools" folder.
  static DriverEnvironment for_program(std::optional<std::filesystem::path> resource_dir);
};

// {"platformSupported","micName","micPresent","legacySpeakerPresent","driverBundlePresent",
//  "installerAvailable"} in this order.
struct BridgeAudioDriverStatus {
  bool mic_present = false;
  bool driver_bundle_present = false;
  bool installer_available = false;
};
void to_json(Json& j, const BridgeAudioDriverStatus& s);

// micPresent only from a listing: true when one of its outputs is named exactly like the virtual
// microphone. Never fails.
BridgeAudioDriverStatus bridge_driver_status_from_listing(const DriverEnvironment& env,
                                                          const audio::devices::DeviceListing* listing);

// The first candidate package that exists: resource folder, its package sub-folder, then the
// checkout's packaging dist and scripts folders.
std::optional<std::filesystem::path> find_driver_artifact(const DriverEnvironment& env);

// Hands `target` (a path or a link) to the open tool as its only argument and waits for the tool.
// Throws OvError::Other "open {}: {}" (not started) or "open {} exited with {}".
void open_path(const DriverEnvironment& env, std::string_view target);

// Opens the package with the system's installer; throws the not-found text when there is none.
void open_driver_installer(const DriverEnvironment& env);

// The privileged removal as the script runner receives it: the shell command (every value
// shell-quoted) escaped into an AppleScript string literal.
std::string shell_quote(std::string_view value);
std::string applescript_escape(std::string_view value);
std::string uninstall_script(const DriverEnvironment& env);

// Removes the bundle and the receipt with administrator rights, then checks both are gone.
// Succeeds at once, without asking for rights, when neither is there.
void uninstall_driver(const DriverEnvironment& env);

// bridge_audio_driver_status, open_bridge_audio_driver_installer, uninstall_bridge_audio_driver.
void register_driver(Table& table);

}  // namespace commands
