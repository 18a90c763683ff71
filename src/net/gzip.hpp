#pragma once
// gzip members (RFC 1952) for the service protocols that compress their payloads.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace net {

// Inflating more than this from one member is refused: a payload a few kilobytes long can expand
// to gigabytes, and nothing a service sends us legitimately comes close.
inline constexpr std::size_t kDefaultInflateCap = 64 * 1024 * 1024;

// Deflate at level 6 into one gzip member whose header is 1F 8B 08 00 00000000 00 FF (no name,
// time 0, operating system "unknown"). Throws OvError "gzip encode: {}" or "gzip finish: {}".
std::vector<std::uint8_t> gzip_encode(std::span<const std::uint8_t> data);

// Inflates one gzip member. Throws OvError "gzip decode: {}" on a corrupt or truncated member, or
// when the output would exceed `max_output` bytes.
std::vector<std::uint8_t> gzip_decode(std::span<const std::uint8_t> data, std::size_t max_output = kDefaultInflateCap);

}  // namespace net
