#pragma once
// The process-wide async runtime.
//
//   rt::runtime()               the one Runtime, created on first use: an io_context run by one worker
//                               thread per core, plus a separate pool for blocking work.
//   rt::runtime().executor()    the io_context's executor (handlers may run on any worker).
//   rt::runtime().make_strand() a new strand: handlers posted there never run concurrently.
//   rt::set_fatal_hook(fn)      what to do with the text and source position of a fatal error before
//                               the process aborts (the logger installs one that logs and flushes);
//                               rt::fatal(text) runs it with the caller's position.
//
// Tasks, channels and locks live in their own headers (task.hpp, channel.hpp, notify.hpp, mutex.hpp,
// select.hpp); almost no code needs this header directly.

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <source_location>
#include <string_view>

namespace rt {

using Executor = boost::asio::any_io_executor;

class Runtime {
 public:
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // The io_context's executor; work posted here runs on any worker thread.
  Executor executor() const;
  // A fresh strand over the io_context: the home of one task.
  Executor make_strand() const;
  // The blocking pool's executor: for device, file and other calls that may block for a while.
  Executor blocking_executor() const;

  std::size_t worker_count() const noexcept { return workers_; }
  std::size_t blocking_thread_count() const noexcept { return blocking_threads_; }

  // True on one of this runtime's worker threads.
  bool on_worker_thread() const noexcept;

 private:
  friend Runtime& runtime();
  Runtime();

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::size_t workers_ = 0;
  std::size_t blocking_threads_ = 0;
};

// The process-wide runtime, started on first call. Thread-safe.
Runtime& runtime();

// Replaces what happens with the text of a fatal error, and the source position it was raised at,
// before the process aborts. The default writes the text to standard error. The hook must not
// return control by throwing.
void set_fatal_hook(std::function<void(std::string_view, const std::source_location&)> hook);

// Hands `message` to the fatal hook, then ends the process with std::abort().
[[noreturn]] void fatal(std::string_view message, const std::source_location& where = std::source_location::current());

}  // namespace rt
