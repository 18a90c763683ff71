#include "platform/webview/main_loop.hpp"

namespace platform::webview {

MainLoop::MainLoop() : main_(std::this_thread::get_id()) {}

void MainLoop::post(std::function<void()> task) {
  std::function<void()> waker;
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    waker = waker_;
  }
  cv_.notify_one();
  if (waker) waker();
}

void MainLoop::quit(int code) {
  // Quitting is a task like any other, so work posted before the request still runs.
  post([this, code] {
    std::lock_guard lock(mutex_);
    if (!quit_) quit_ = code;
  });
}

void MainLoop::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

std::optional<int> MainLoop::run_pending() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    if (quit_) return quit_;
    batch.swap(tasks_);
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    batch[i]();
    std::lock_guard lock(mutex_);
    if (quit_) {
      // Keep what was not run yet in order, ahead of anything posted meanwhile.
      tasks_.insert(tasks_.begin(), std::make_move_iterator(batch.begin() + static_cast<long>(i) + 1),
                    std::make_move_iterator(batch.end()));
      return quit_;
    }
  }
  std::lock_guard lock(mutex_);
  return quit_;
}

int MainLoop::run() {
  for (;;) {
    if (auto code = run_pending()) return *code;
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return !tasks_.empty() || quit_.has_value(); });
  }
}

}  // namespace platform::webview
