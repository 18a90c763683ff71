#pragma once
// The running applications and the process information the audio layer asks about. Everything here
// is simulated: only the pids a test or scenario registered exist, so the program never inspects or
// signals a real process.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::workspace {

enum class ActivationPolicy : std::uint8_t { Regular, Accessory, Prohibited };

struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width × height × 4, rows top to bottom
  bool drawable = true;            // false: drawing it fails, as a broken image would
};

struct RunningApplication {
  std::int32_t pid = 0;
  std::optional<std::string> bundle_id;
  std::optional<std::string> name;  // the localised name; nullopt when it has none
  ActivationPolicy policy = ActivationPolicy::Regular;
  std::string bundle_path;
  std::optional<Icon> icon;
};

struct ProcessInfo {
  std::int32_t pid = 0;
  std::int32_t parent = 1;
  std::string executable;
  // What signal 0 to it answers while it runs: 0, or EPERM for a process owned by someone else.
  int signal_answer = 0;
};

// This program as the workspace sees it.
struct Self {
  std::int32_t pid = 100;
  std::string bundle_id = "com.orvenna.app";
};

Self self();
void set_self(Self self);

std::vector<RunningApplication> running_applications();
void add_application(RunningApplication app);
void remove_application(std::int32_t pid);

// Whole information records only: nullopt for an unknown pid.
std::optional<ProcessInfo> process_info(std::int32_t pid);
// 0, or the errno signal 0 would give: ESRCH for an unknown pid.
int signal_zero(std::int32_t pid);
void add_process(ProcessInfo info);
void remove_process(std::int32_t pid);

// Forgets every application and process and restores the default self (tests, between worlds).
void reset_applications();

}  // namespace platform::workspace
