#pragma once
// The meeting application as the core reads it from the native layer: the applications the user
// can choose from, and the output devices the chosen one plays to. Both block; callers run them on
// the blocking pool. Failures throw OvError::AudioDeviceFailed.

#include <string_view>
#include <vector>

#include "audio/process/native/process_output.hpp"

namespace audio::process::native {

std::vector<AudioApplication> list_applications();

// `log` writes the raw snapshot to the log (the bridge's start only).
std::vector<ProcessOutput> read_output_snapshot(std::string_view bundle_id, bool log);

// Strict readers of the native JSON; a repeated key is refused. Throw with the caller's prefix.
std::vector<AudioApplication> parse_applications(std::string_view json_text);
std::vector<ProcessOutput> parse_output_snapshot(std::string_view json_text);

}  // namespace audio::process::native
