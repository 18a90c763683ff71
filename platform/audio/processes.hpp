#pragma once
// Audio process objects: what the audio server knows of each process that plays or records. The
// system object's process list names them; each carries its pid, bundle identifier and the devices
// it plays to and records from. Their pids live in platform/workspace, so the process information
// the audio layer asks for matches.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/world.hpp"

namespace platform::audio {

namespace hal::sel {
constexpr FourCC kProcessObjectList = fcc("prs#");  // system object
constexpr FourCC kProcessPID = fcc("ppid");
constexpr FourCC kProcessBundleID = fcc("pbid");
constexpr FourCC kProcessDevices = fcc("pdv#");  // per scope: output devices, input devices
}  // namespace hal::sel

namespace hal::object_class {
constexpr FourCC kProcess = fcc("clnt");
}

struct AudioProcessSpec {
  std::int32_t pid = 0;
  std::string bundle_id;
  std::vector<hal::ObjectID> outputs;  // devices it plays to
  std::vector<hal::ObjectID> inputs;   // devices it records from
  // What it plays, into each output device's mix (stereo, from the start of its IO there); unset: it
  // plays nothing, so no device runs IO for it.
  std::optional<Source> source;
};

// Publishes the process object at the end of the system's process list.
hal::ObjectID add_audio_process(World& world, const AudioProcessSpec& spec);
void set_process_outputs(World& world, hal::ObjectID process, std::vector<hal::ObjectID> outputs);
// A recording client: the device joins the process's input list.
void add_recording_client(World& world, hal::ObjectID process, hal::ObjectID device);

enum class ProcessExit {
  RemoveObject,  // the object and its list entry go with the process
  LeaveStale,    // the process is gone but the server still lists its object
};
// Ends the process behind the object (its pid leaves the workspace too) and its playing. A world
// that goes ends the playing of the processes still running.
void exit_audio_process(World& world, hal::ObjectID process, ProcessExit how);

}  // namespace platform::audio
