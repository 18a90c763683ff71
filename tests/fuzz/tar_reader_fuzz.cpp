// Any byte string read as an archive either lists admitted entries or fails with OvError; every
// admitted entry has a normalised relative name, and reading stops at the limits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/fuzz/memory_limit.hpp"

#include "error/ov_error.hpp"
#include "updates/tar.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  updates::tar::Reader reader(
      [&](std::span<std::uint8_t> out) {
        const std::size_t n = std::min(out.size(), size - at);
        std::memcpy(out.data(), data + at, n);
        at += n;
        return n;
      },
      {.max_total = 1 << 20, .max_entries = 64});
  try {
    bool body = false;
    while (auto e = reader.next()) {
      const std::string slashed = "/" + e->path + "/";
      if (e->path.front() == '/' || e->path.back() == '/' || slashed.find("/../") != std::string::npos ||
          slashed.find("/./") != std::string::npos || slashed.find("//") != std::string::npos) {
        std::abort();
      }
      if ((body = !body)) reader.read_body([](std::span<const std::uint8_t>) {});
    }
  } catch (const OvError&) {
  }
  return 0;
}
