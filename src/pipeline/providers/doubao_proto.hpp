#pragma once
// The binary framing of the Doubao speech endpoints (streaming recognition and bidirectional
// synthesis): a 4-byte header, fixed fields by message type and flags, then a size-prefixed payload.
// Pure functions; every integer is big-endian. Failures throw OvError with the texts the clients
// match on.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pipeline::providers::doubao_proto {

using Bytes = std::vector<std::uint8_t>;

enum class MsgType : std::uint8_t {
  FullClientRequest = 1,
  AudioOnlyRequest = 2,
  FullServerResponse = 9,
  AudioOnlyResponse = 11,
  ServerError = 15,
};

// The member name, as log and error texts print it.
std::string_view name(MsgType type) noexcept;

inline constexpr std::uint8_t kFlagSequence = 0b0001;
inline constexpr std::uint8_t kFlagLastPacket = 0b0010;
inline constexpr std::uint8_t kFlagEvent = 0b0100;

// A gzip payload that inflates beyond this is refused ("gzip decode: ..."): no reply of these
// services comes near it, and an unbounded inflate lets a few kilobytes claim gigabytes.
inline constexpr std::size_t kMaxInflatedPayload = 16 * 1024 * 1024;

struct DecodedFrame {
  Bytes payload;                           // already decompressed
  std::optional<std::string> identifier;   // connection or session id of an event frame (lossy UTF-8)
  std::optional<std::int32_t> event;       // event frames only
  std::optional<std::int32_t> error_code;  // ServerError only
  MsgType message_type = MsgType::FullServerResponse;
  std::uint8_t flags = 0;  // the flags nibble as received

  bool operator==(const DecodedFrame&) const = default;
};

// Header, payload size, then the payload compressed as one gzip member (level 6).
Bytes encode_frame(std::uint8_t message_type, std::uint8_t flags, std::uint8_t serialization,
                   std::span<const std::uint8_t> payload);

// A JSON client request with an event number: header 11 14 10 00, event, identifier size and
// identifier (the size is written even when the identifier is empty), payload size and payload.
Bytes encode_event_frame(std::uint8_t event, std::span<const std::uint8_t> identifier,
                         std::span<const std::uint8_t> payload);

// The 14 bytes that open a synthesis connection (event 1 with the payload "{}").
Bytes encode_connection_event_frame();

// Parses one server frame. Frames shorter than the 4-byte header are refused like any other
// malformed frame. Every failure is logged (warn, target "doubao") with a hex head of the frame.
DecodedFrame decode_frame(std::span<const std::uint8_t> frame);

// The error code (0 when the frame has none) and the payload as text.
std::pair<std::int32_t, std::string> server_error_message(const DecodedFrame& frame);

}  // namespace pipeline::providers::doubao_proto
