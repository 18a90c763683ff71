#pragma once
// Worlds described in JSON, so the whole program can run on this machine against a scripted set of
// devices. The default scenario ships compiled into the program.
//
// {"devices": [{"name": text|null, "uid": text, "transport": code, "hidden": bool, "alive": bool,
//               "dataSource": {"input": code, "output": code}, "sampleRate": number, "loopback": bool,
//               "streams": [{"direction": "input"|"output", "terminal": code, "channels": number}],
//               "source": {"sine": {"frequency": hz, "amplitude": number}} | {"wav": file, "optional": bool},
//               "record": file}],
//  "plugins": [bundle | {"bundle": bundle, "ifMissing": device}],
//  "defaults": {"input": uid, "output": uid}, "description": text,
//  "microphone": {"status": "not-determined"|"restricted"|"denied"|"authorized",
//                 "promptAnswer": "grant"|"deny"|"never"},
//  "applications": [{"bundleId": text, "name": text, "pid": number, "bundlePath": text,
//                    "policy": "regular"|"accessory"|"prohibited",
//                    "processes": [{"pid": number, "parent": number, "executable": text,
//                                   "outputs": [uid], "inputs": [uid], "source": source}]}]}
// A code is a four-character text ("bltn", "usb ") or its number. Unknown keys are refused, so a
// misspelt key never silently builds another world; so are a key given twice in one object and
// nesting deeper than a scenario needs. Without "defaults" (or one of its two keys), the first
// visible, alive device with streams of that direction becomes the default, as on a real system.
//
// A bundle is the path of an audio-server plug-in bundle folder, relative to the scenario's folder.
// Its devices are published after the scenario's own devices. A bundle that is missing or cannot be
// loaded fails the scenario, unless the entry names an "ifMissing" device: then a missing bundle
// adds that device instead (a bundle that is present but broken still fails).
//
// A device's "source" is what its input hears; a process's is what it plays into each of its output
// devices. "record" names a WAV file that receives what the device emitted, written when the world
// goes. Both paths are relative to the scenario's folder; an "optional" WAV that is not there gives
// nothing to play.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/world.hpp"

namespace platform::audio {

// Adds the scenario's devices, plug-ins and defaults to `world`. Relative bundle paths are taken
// from `folder` (the working folder when empty). Throws std::runtime_error naming the fault.
// Returns one line per plug-in entry saying what was used, for the caller's log.
std::vector<std::string> load_scenario(World& world, std::string_view json_text,
                                       const std::filesystem::path& folder = {});

// A scenario describes a handful of devices; a file far larger is a mistake (or /dev/zero).
inline constexpr std::size_t kMaxScenarioBytes = 4 * 1024 * 1024;

// Reads a scenario file; throws std::runtime_error when it cannot be read, is not a regular file
// (a folder, a device, a FIFO) or is larger than kMaxScenarioBytes.
std::string read_scenario_file(const std::string& path);

// The scenario shipped with the program.
std::string_view default_scenario();

}  // namespace platform::audio
