// Any byte string either reads as a signature file (and then verifies or not) or fails with
// OvError; nothing else may happen.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tests/fuzz/memory_limit.hpp"

#include "error/ov_error.hpp"
#include "updates/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ms = updates::minisign;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    ms::Signature sig = ms::parse_signature(text);
    ms::PublicKey key;
    key.key_id = sig.key_id;
    ms::verify(key, sig, {data, size});
  } catch (const OvError&) {
  }
  try {
    (void)ms::parse_public_key_file(text);
  } catch (const OvError&) {
  }
  return 0;
}
