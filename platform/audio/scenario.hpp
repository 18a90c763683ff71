#pragma once
// Worlds described in JSON, so the whole program can run on this machine against a scripted set of
// devices. The default scenario ships compiled into the program.
//
// {"devices": [{"name": text|null, "uid": text, "transport": code, "hidden": bool, "alive": bool,
//               "dataSource": {"input": code, "output": code}, "sampleRate": number, "loopback": bool,
//               "streams": [{"direction": "input"|"output", "terminal": code, "channels": number}]}],
//  "defaults": {"input": uid, "output": uid}, "description": text}
// A code is a four-character text ("bltn", "usb ") or its number. Unknown keys are refused, so a
// misspelt key never silently builds another world.

#include <string>
#include <string_view>

#include "platform/audio/world.hpp"

namespace platform::audio {

// Adds the scenario's devices and defaults to `world`. Throws std::runtime_error naming the fault.
void load_scenario(World& world, std::string_view json_text);

// Reads a scenario file; throws std::runtime_error when it cannot be read.
std::string read_scenario_file(const std::string& path);

// The scenario shipped with the program.
std::string_view default_scenario();

}  // namespace platform::audio
