// Any byte string either decodes as a server frame or fails with OvError; nothing else may happen.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/memory_limit.hpp"

#include "error/ov_error.hpp"
#include "pipeline/providers/doubao_proto.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace dp = pipeline::providers::doubao_proto;
  try {
    dp::DecodedFrame frame = dp::decode_frame({data, size});
    auto [code, text] = dp::server_error_message(frame);
    (void)code;
    (void)text;
  } catch (const OvError&) {
  }
  return 0;
}
