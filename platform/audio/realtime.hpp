#pragma once
// The real-time mark. The simulated audio system runs every client callback (render callbacks, IO
// procedures) with the calling thread marked; code that must never run there (allocation, the
// stand-in's locks and waits, the system log, the loggers) reports itself when it finds the mark.
// The world's teardown audit names every report, so a callback that allocates or locks fails its
// test instead of glitching once in a while on a user's machine.
//
// Reporting takes no lock and allocates nothing: it may run inside operator new.

#include <string>
#include <vector>

namespace platform::audio::realtime {

// Marks the current thread for its lifetime; nests.
class Scope {
 public:
  Scope() noexcept;
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

bool active() noexcept;

// Records `call` (a string literal: it is kept by address) when the current thread is marked.
void report(const char* call) noexcept;

// The calls reported so far, once each, in first-seen order.
std::vector<std::string> violations();
void clear_violations() noexcept;

}  // namespace platform::audio::realtime
