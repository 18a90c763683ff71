#include "rt/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rt {

namespace {

// Blocking jobs wait on devices for seconds (device release, route checks, retries with sleeps), so
// the pool is sized generously: a small one would make monitors late.
std::size_t blocking_pool_size(std::size_t cores) { return std::max<std::size_t>(16, cores * 2); }

thread_local const Runtime* current_runtime = nullptr;

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(std::string_view, const std::source_location&)>& hook_slot() {
  static std::function<void(std::string_view, const std::source_location&)> hook;
  return hook;
}

}  // namespace

struct Runtime::Impl {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  boost::asio::thread_pool blocking;
  std::vector<std::thread> threads;

  Impl(std::size_t workers, std::size_t blocking_threads)
      : io(static_cast<int>(workers)), guard(io.get_executor()), blocking(blocking_threads) {}
};

Runtime::Runtime() {
  std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  workers_ = cores;
  blocking_threads_ = blocking_pool_size(cores);
  impl_ = std::make_unique<Impl>(workers_, blocking_threads_);
  impl_->threads.reserve(workers_);
  for (std::size_t i = 0; i < workers_; ++i) {
    impl_->threads.emplace_back([this] {
      current_runtime = this;
      impl_->io.run();
    });
  }
}

Runtime::~Runtime() {
  // Stop the workers first, so no task resumes while the pool and the context go away; whatever is
  // still queued is destroyed with the context (coroutine frames unwind their locals).
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  impl_->blocking.stop();
  impl_->blocking.join();
}

Executor Runtime::executor() const { return impl_->io.get_executor(); }

Executor Runtime::make_strand() const { return boost::asio::make_strand(impl_->io); }

Executor Runtime::blocking_executor() const { return impl_->blocking.get_executor(); }

bool Runtime::on_worker_thread() const noexcept { return current_runtime == this; }

Runtime& runtime() {
  static Runtime instance;
  return instance;
}

void set_fatal_hook(std::function<void(std::string_view, const std::source_location&)> hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(hook);
}

void fatal(std::string_view message, const std::source_location& where) {
  std::function<void(std::string_view, const std::source_location&)> hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  if (hook) {
    try {
      hook(message, where);
    } catch (...) {
      // The process ends below whatever the hook did.
    }
  } else {
    std::string line = "fatal: " + std::string(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  std::abort();
}

}  // namespace rt
