#pragma once
// The main thread's queue. The thread that creates the loop is the main thread; tasks posted from
// any thread run there in order. A backend with its own native loop (GTK) installs a waker and
// drains the queue with run_pending() from that loop.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace platform::webview {

class MainLoop {
 public:
  MainLoop();

  // Queues a task for the main thread. Any thread; never waits.
  void post(std::function<void()> task);
  // Ends run() with `code` once the tasks queued before it have run. The first request wins.
  void quit(int code);

  // Runs tasks until quit; returns the code. Main thread only.
  int run();
  // Runs the tasks queued now; returns the exit code once quit was requested. Main thread only.
  std::optional<int> run_pending();

  // Called after every post and quit, on the posting thread.
  void set_waker(std::function<void()> waker);
  bool on_main_thread() const { return std::this_thread::get_id() == main_; }

 private:
  const std::thread::id main_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> quit_;
  std::function<void()> waker_;
};

}  // namespace platform::webview
