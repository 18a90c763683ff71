/*
 * Builds client frames for the Doubao speech sockets and turns received bytes into DecodedFrame
 * values, keeping no state between calls. Received bytes enter through decode_frame, which logs
 * failures around parse; parse checks the header, lets message type and flags choose the body
 * layout, takes a view of the payload and decompresses it last. The readers check bounds before
 * touching memory and report through fail. The encoders write the same header layout that parse
 * expects, so a change to one side has to be made on the other.
 */
#include "pipeline/providers/doubao_proto.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <cstring>

#include "diagnostics/log.hpp"
#include "error/ov_error.hpp"
#include "net/gzip.hpp"

namespace pipeline::providers::doubao_proto {

namespace {

using Frame = std::span<const std::uint8_t>;

[[noreturn]] void fail(std::string text) { throw OvError::other(std::move(text)); }

// Bounds are checked before the four bytes are read, so callers may pass an offset behind the end.
// Bytes 00 00 00 96 give 150 and FF FF FF FF gives -1, which is why the size readers must test for
// negative values.
std::int32_t read_i32_be(Frame frame, std::size_t offset, std::string_view field) {
  if (offset + 4 > frame.size()) {
    fail(fmt::format("doubao frame: truncated {} (need 4 bytes at offset {}, len={})", field, offset, frame.size()));
  }
  std::uint32_t v = std::uint32_t{frame[offset]} << 24 | std::uint32_t{frame[offset + 1]} << 16 |
                    std::uint32_t{frame[offset + 2]} << 8 | std::uint32_t{frame[offset + 3]};
  return static_cast<std::int32_t>(v);
}

// The bytes of a size-prefixed field at `offset`, and the offset behind them.
std::pair<Frame, std::size_t> read_size_prefixed_bytes(Frame frame, std::size_t offset, std::string_view field) {
  std::int32_t size = read_i32_be(frame, offset, fmt::format("{} size", field));
  const std::size_t start = offset + 4;
  // The sign test comes first, because a negative size cast to size_t would become huge.
  // Subtracting start cannot wrap, since read_i32_be has already proved that offset + 4 lies
  // within the frame.
  if (size < 0 || static_cast<std::size_t>(size) > frame.size() - start) {
    fail(fmt::format("doubao frame: truncated {} (need {} bytes at offset {}, len={})", field,
                     static_cast<std::uint64_t>(static_cast<std::int64_t>(size)), start, frame.size()));
  }
  const auto len = static_cast<std::size_t>(size);
  // The returned bytes are a view into the caller's frame, valid only as long as that buffer.
  return {frame.subspan(start, len), start + len};
}

// Offset 8 is fixed because the 4-byte header and the 4-byte event number come first. The next
// offset is counted in raw bytes, not in the converted text, whose length may differ after lossy
// decoding.
std::pair<std::string, std::size_t> read_size_prefixed_utf8(Frame frame, std::string_view field) {
  auto [bytes, next] = read_size_prefixed_bytes(frame, 8, field);
  return {text::utf8::to_lossy(bytes), next};
}

// A payload whose size field sits at `offset`.
Frame read_payload(Frame frame, std::size_t offset) {
  std::int32_t size = read_i32_be(frame, offset, "payload_size");
  const std::size_t start = offset + 4;
  if (size < 0 || static_cast<std::size_t>(size) > frame.size() - start) fail("doubao frame: truncated payload");
  return frame.subspan(start, static_cast<std::size_t>(size));
}

// Keep this list in step with the MsgType enumerators: parse casts the nibble to the enum only
// after this test has passed.
bool known_type(unsigned t) { return t == 1 || t == 2 || t == 9 || t == 11 || t == 15; }

DecodedFrame parse(Frame frame) {
  // This check covers the unguarded reads of frame[0] to frame[2] below.
  if (frame.size() < 4) fail(fmt::format("doubao frame: truncated header (len={})", frame.size()));
  const unsigned version = frame[0] >> 4;
  if (version != 1) fail(fmt::format("doubao frame: unsupported protocol version {}", version));
  const unsigned header_size = frame[0] & 0x0F;
  // The reads below assume that the body begins at offset 4, so other header sizes are refused
  // rather than misread.
  if (header_size != 1) fail(fmt::format("doubao frame: unsupported header size {} (only 1 supported)", header_size));
  const unsigned type_value = frame[1] >> 4;
  if (!known_type(type_value)) fail(fmt::format("doubao frame: unknown msg type {}", type_value));
  const auto type = static_cast<MsgType>(type_value);
  const std::uint8_t flags = frame[1] & 0x0F;
  const unsigned compression = frame[2] & 0x0F;
  if (diagnostics::enabled(diagnostics::Level::Debug)) {
    diagnostics::debug("doubao", "frame: msg_type={} flags=0b{:04b} comp={} len={}", name(type), flags, compression,
                       frame.size());
  }
  if (type == MsgType::FullClientRequest || type == MsgType::AudioOnlyRequest) {
    fail(fmt::format("doubao frame: unexpected client-only msg type {} on receive", name(type)));
  }

  DecodedFrame out;
  out.message_type = type;
  out.flags = flags;
  Frame payload;
  // Tested before the flags, so an error frame has one layout whatever its flags say: code at 4,
  // payload size at 8, payload from 12.
  if (type == MsgType::ServerError) {
    out.error_code = read_i32_be(frame, 4, "error_code");
    payload = read_payload(frame, 8);
  } else if (flags & kFlagEvent) {
    // The event bit wins over the sequence bit: flags 0b0101 are read as an event frame, with the
    // event number at 4 and not a sequence number.
    const std::int32_t event = read_i32_be(frame, 4, "event_id");
    out.event = event;
    // Apart from event 0, the cases share one layout of identifier followed by payload. They
    // differ in the field names and wording of their truncation errors.
    switch (event) {
      case 0:
        break;  // nothing that follows is ours to read
      case 50:
      case 51:
      case 52: {
        auto [id, next] = read_size_prefixed_utf8(frame, "connectionId");
        out.identifier = std::move(id);
        payload = read_size_prefixed_bytes(frame, next, event == 50 ? "payload" : "meta").first;
        break;
      }
      case 150:
      case 152:
      case 153: {
        auto [id, next] = read_size_prefixed_utf8(frame, "sessionId");
        out.identifier = std::move(id);
        payload = read_size_prefixed_bytes(frame, next, event == 150 ? "payload" : "meta").first;
        break;
      }
      default: {
        auto [id, next] = read_size_prefixed_utf8(frame, "sessionId");
        out.identifier = std::move(id);
        payload = read_payload(frame, next);
        break;
      }
    }
  } else if (flags & kFlagSequence) {
    payload = read_payload(frame, 8);  // the sequence number at 4 is not ours to interpret
  } else {
    payload = read_payload(frame, 4);
  }

  switch (compression) {
    case 0:
      // Copies the bytes out of the view, so the result does not depend on the received buffer
      // staying alive.
      out.payload.assign(payload.begin(), payload.end());
      break;
    case 1:
      out.payload = net::gzip_decode(payload, kMaxInflatedPayload);
      break;
    default:
      // Compression is judged after the body has been cut out, so a frame that is both truncated
      // and of unknown compression reports the truncation.
      fail(fmt::format("doubao frame: unknown compression {}", compression));
  }
  return out;
}

// The caller must keep n within frame.size(), as the loop indexes without a check; decode_frame
// does so with std::min.
std::string hex_head(Frame frame, std::size_t n) {
  std::string out;
  out.reserve(n * 3);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += fmt::format("{:02x}", frame[i]);
  }
  return out;
}

void put_u32(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

// "Unknown" is returned for values outside the enumerators, which parse does not produce because
// known_type filters them first.
std::string_view name(MsgType type) noexcept {
  switch (type) {
    case MsgType::FullClientRequest:
      return "FullClientRequest";
    case MsgType::AudioOnlyRequest:
      return "AudioOnlyRequest";
    case MsgType::FullServerResponse:
      return "FullServerResponse";
    case MsgType::AudioOnlyResponse:
      return "AudioOnlyResponse";
    case MsgType::ServerError:
      return "ServerError";
  }
  return "Unknown";
}

Bytes encode_frame(std::uint8_t message_type, std::uint8_t flags, std::uint8_t serialization,
                   std::span<const std::uint8_t> payload) {
  // Compressed first because the size field must hold the compressed length, which is what the
  // receiver has to cut out.
  Bytes compressed = net::gzip_encode(payload);
  Bytes out;
  out.reserve(8 + compressed.size());
  out.push_back(0x11);
  out.push_back(static_cast<std::uint8_t>(message_type << 4 | (flags & 0x0F)));
  // The low nibble 1 marks gzip, matching case 1 of the compression switch in parse.
  out.push_back(static_cast<std::uint8_t>(serialization << 4 | 0x01));
  out.push_back(0x00);
  put_u32(out, static_cast<std::uint32_t>(compressed.size()));
  out.insert(out.end(), compressed.begin(), compressed.end());
  return out;
}

Bytes encode_event_frame(std::uint8_t event, std::span<const std::uint8_t> identifier,
                         std::span<const std::uint8_t> payload) {
  Bytes out;
  out.reserve(identifier.size() + payload.size() + 16);
  // 0x14 is message type 1 with the event flag 0b0100. The low nibble of 0x10 is 0, so the payload
  // travels uncompressed, unlike in encode_frame.
  out.insert(out.end(), {0x11, 0x14, 0x10, 0x00});
  put_u32(out, event);
  put_u32(out, static_cast<std::uint32_t>(identifier.size()));
  out.insert(out.end(), identifier.begin(), identifier.end());
  put_u32(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes encode_connection_event_frame() {
  // Written out by hand because this frame has no identifier size: the event number is followed
  // directly by payload size 2 and the two payload bytes. encode_event_frame would insert four
  // more bytes.
  return {0x11, 0x14, 0x10, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x7B, 0x7D};
}

DecodedFrame decode_frame(std::span<const std::uint8_t> frame) {
  try {
    return parse(frame);
  } catch (const OvError& e) {
    const std::size_t n = std::min<std::size_t>(frame.size(), 48);
    diagnostics::warn("doubao", "frame decode failed ({}). len={} head[{}]: {}", e.display(), frame.size(), n,
                      hex_head(frame, n));
    // Rethrows the same exception, so callers still see the original error text after the log
    // line.
    throw;
  }
}

std::pair<std::int32_t, std::string> server_error_message(const DecodedFrame& frame) {
  return {frame.error_code.value_or(0), text::utf8::to_lossy(frame.payload)};
}

}  // namespace pipeline::providers::doubao_proto
