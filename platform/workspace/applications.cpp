/*
 * Holds a simulated table of applications and processes in one process-wide state behind one
 * mutex. Functions lock it for their whole body and return copies, so callers keep no reference
 * into it. Applications and processes are separate lists: adding or removing a pid in one leaves
 * the other unchanged.
 */
#include "platform/workspace/applications.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

namespace platform::workspace {
namespace {

struct State {
  std::mutex mutex;
  Self self;
  std::vector<RunningApplication> apps;
  std::map<std::int32_t, ProcessInfo> processes;
};

// Built on first use, so it is ready even when called during static initialisation.
State& state() {
  static State s;
  return s;
}

}  // namespace

Self self() {
  std::lock_guard lock(state().mutex);
  return state().self;
}

void set_self(Self s) {
  std::lock_guard lock(state().mutex);
  state().self = std::move(s);
}

std::vector<RunningApplication> running_applications() {
  std::lock_guard lock(state().mutex);
  return state().apps;
}

// Duplicates are not checked; remove_application drops every entry with the pid.
void add_application(RunningApplication app) {
  std::lock_guard lock(state().mutex);
  state().apps.push_back(std::move(app));
}

void remove_application(std::int32_t pid) {
  std::lock_guard lock(state().mutex);
  std::erase_if(state().apps, [&](const RunningApplication& a) { return a.pid == pid; });
}

std::optional<ProcessInfo> process_info(std::int32_t pid) {
  std::lock_guard lock(state().mutex);
  auto it = state().processes.find(pid);
  if (it == state().processes.end()) return std::nullopt;
  return it->second;
}

// A registered process gives its stored answer, which may itself be an error such as EPERM.
int signal_zero(std::int32_t pid) {
  std::lock_guard lock(state().mutex);
  auto it = state().processes.find(pid);
  return it == state().processes.end() ? ESRCH : it->second.signal_answer;
}

// Registering a known pid again replaces its record.
void add_process(ProcessInfo info) {
  std::lock_guard lock(state().mutex);
  state().processes[info.pid] = std::move(info);
}

void remove_process(std::int32_t pid) {
  std::lock_guard lock(state().mutex);
  state().processes.erase(pid);
}

// Everything is cleared under one lock, so no reader sees a mix of old and new.
void reset_applications() {
  std::lock_guard lock(state().mutex);
  state().self = Self{};
  state().apps.clear();
  state().processes.clear();
}

}  // namespace platform::workspace
