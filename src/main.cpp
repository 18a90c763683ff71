#include <signal.h>

#include "lib/run.hpp"

namespace {

// Runs before any shared library's initialisers, some of which start threads (the web engine's
// script runtime does): every thread then inherits the blocked exit signals, so only the one
// thread that waits for them takes SIGTERM and SIGINT (see lib::run).
void block_exit_signals_early(int, char**, char**) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

[[gnu::section(".preinit_array"), gnu::used]] void (*const preinit)(int, char**, char**) = &block_exit_signals_early;

}  // namespace

int main(int argc, char** argv) { return lib::run(argc, argv); }
