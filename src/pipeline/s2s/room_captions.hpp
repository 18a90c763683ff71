#pragma once
// Bilingual captions of a Chinese–English room. A Doubao caption session started with the source
// language "zhen" gets each finished sentence back with its translation into the other of the two
// languages; the pair becomes one final caption whose direction tells the page which side spoke.

#include <cstdint>

#include "pipeline/ast_proto/ast_proto.hpp"
#include "pipeline/s2s/caption_rows.hpp"

namespace pipeline::s2s {

// Emits one "caption" (a RoomCaptionEvent stamped `at_ms`) for a finished source sentence (event
// 652) and its finished translation (655), unless the pair is no Chinese–English pair: an empty
// or unchanged text, both texts in the same language, a translation not in the other language, or
// a filler sound. A dropped pair is silent.
void emit_room_caption(const CaptionRows& rows, const ast_proto::ast::TranslateResponse& source,
                       const ast_proto::ast::TranslateResponse& translation, std::uint64_t at_ms);

}  // namespace pipeline::s2s
