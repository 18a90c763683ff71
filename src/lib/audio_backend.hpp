#pragma once
// The audio layer the program's bridge runs on (the system's devices, captures and output streams),
// as the record the set-up step registers.

#include "pipeline/orchestrator/audio_backend.hpp"

namespace lib {

pipeline::orchestrator::AudioBackend audio_backend();

}  // namespace lib
