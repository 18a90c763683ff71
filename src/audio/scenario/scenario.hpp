#pragma once
// The simulated audio world the program runs against on this machine.

#include <string>

namespace audio::scenario {

// Builds the process's audio world from the scenario file at `path`, or from the shipped default
// scenario when `path` is empty, and keeps it for the rest of the process on the real clock. In
// debug builds it then logs the device listing. Call once, early in start-up, before anything lists
// devices. Throws OvError (Other) with the reason when the file cannot be read or describes no
// valid world; a second call throws too.
void load_for_program(const std::string& path);

// Logs the current device listing at Info with target "audio": one line per device, or the
// listing's error.
void log_device_listing();
// Logs each running application the user could choose, with the outputs it plays to.
void log_applications();

// Changes the loaded world while the program runs, for end-to-end tests. The request is a JSON
// object: {"application": bundle id, "outputs": [device uid, ...]} makes every process of that
// application play to those devices (an empty list: it plays to none); {"unplug": device uid}
// removes a device; {"audit": true} answers with what the audio code still holds open (empty when
// nothing); {"saveRecordings": true} writes the scenario's "record" files with what their devices
// emitted so far. Returns an empty text when done, else why nothing was changed.
std::string change_world(const std::string& request);

}  // namespace audio::scenario
