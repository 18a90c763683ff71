#pragma once
// Base64 with the standard alphabet and "=" padding, as the speech services carry PCM audio.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace net {

std::string base64_encode(std::span<const std::uint8_t> data);

// Strict decoding: standard alphabet only, length a multiple of 4, padding only at the end, no
// white space. Absent for anything else, so that a damaged audio piece is skipped, not played.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace net
