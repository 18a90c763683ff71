// Any byte string either decodes as a response or fails with DecodeError; nothing else may happen.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/memory_limit.hpp"

#include "pipeline/ast_proto/ast_proto.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using pipeline::ast_proto::ast::TranslateResponse;
  try {
    (void)TranslateResponse::decode({data, size});
  } catch (const pipeline::ast_proto::DecodeError&) {
  }
  return 0;
}
