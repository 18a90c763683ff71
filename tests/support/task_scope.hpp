#pragma once
// The tasks a test started, ended before its fixture goes.
//
// A task still parked when the process exits keeps its coroutine frame (and all it owns) alive
// through its own wait queues, which a leak checker reports long after the test passed. Spawning
// through a scope aborts every task still running when the scope ends and waits for each to finish.
// Declare the scope after everything its tasks use, so it ends first.

#include <utility>
#include <vector>

#include "rt/task.hpp"

namespace test_support {

class TaskScope {
 public:
  TaskScope() = default;
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
  ~TaskScope() { end_all(); }

  template <class T>
  rt::JoinHandle<T> spawn(rt::Task<T> body) {
    auto handle = rt::spawn(std::move(body));
    tasks_.push_back(handle.abort_handle());
    return handle;
  }

  // Aborts what still runs and waits until every task has ended.
  void end_all() {
    for (const auto& t : tasks_) t.abort();
    for (const auto& t : tasks_) t.wait_blocking();
    tasks_.clear();
  }

 private:
  std::vector<rt::AbortHandle> tasks_;
};

}  // namespace test_support
