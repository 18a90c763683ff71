#pragma once
// Process facilities the framework and the relaunch path share: the running executable, its
// arguments, and replacing the process image.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::webview {

// The path of the running executable as it was when the process started (so still the path to
// start again after the file was replaced by rename), or none when the system cannot tell.
std::optional<std::filesystem::path> current_executable();

// The arguments the process was started with, the program name first.
std::vector<std::string> current_arguments();

// Standard streams of a replaced process image: -1 connects the stream to the null device;
// kKeep leaves it as it is.
struct ExecStreams {
  static constexpr int kKeep = -2;
  int in = kKeep;
  int out = kKeep;
  int err = kKeep;
};

// Replaces the process image with `program` and `args` (args[0] is the name the program sees),
// passing the environment on. Every descriptor from 3 up is marked close-on-exec first, so the new
// image gets only its standard streams; callers end the process when this fails. Returns only on
// failure, with the error's text.
std::string exec_replace(const std::filesystem::path& program, const std::vector<std::string>& args,
                         ExecStreams streams);

}  // namespace platform::webview
