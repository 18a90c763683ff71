#include "lib/run.hpp"

#include <unistd.h>

#include "diagnostics/log.hpp"

namespace lib {

int run(int, char**) {
  diagnostics::info("app", "Orvenna {} starting pid={}", OV_VERSION, ::getpid());
  diagnostics::flush();
  return 0;
}

}  // namespace lib
