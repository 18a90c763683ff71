/*
 * Pins the frame encoder and decoder to exact bytes, with frames written out in hex. A frame opens
 * with four header bytes: version and header size, message type and flags, a byte whose low nibble
 * selects compression (0 none, 1 gzip), and a zero byte. Big-endian 32-bit fields follow, and the
 * type and flags decide which ones are present. The tables cover accepted layouts and the exact
 * text of each refusal, while separate tests cover gzip, truncation at every length and the log
 * line a failed decode leaves behind.
 */
#include "pipeline/providers/doubao_proto.hpp"
#include "support/hex.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "diagnostics/capture_log.hpp"
#include "error/ov_error.hpp"
#include "net/gzip.hpp"

namespace {

using namespace pipeline::providers::doubao_proto;

using test_support::hex;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Turns a decode failure into its display text so tables can compare strings. A frame that decodes
// yields "decoded", which matches none of the expected texts, so an unexpected success shows up as
// a mismatch. An exception of another type escapes and fails the calling test.
std::string error_of(const Bytes& frame) {
  try {
    decode_frame(frame);
  } catch (const OvError& e) {
    EXPECT_EQ(e.kind(), OvError::Kind::Other);
    return e.display();
  }
  return "decoded";
}

// The connection frame has no identifier field: event 1 is followed at once by the payload size.
// An event frame always writes the identifier's length, so the empty identifier of event 102
// (0x66) goes out as four zero bytes before the payload size. Event payloads travel uncompressed
// here, unlike those of encode_frame.
TEST(DoubaoEncode, FixedFrames) {
  EXPECT_EQ(encode_connection_event_frame(), hex("11 14 10 00 00 00 00 01 00 00 00 02 7B 7D"));
  EXPECT_EQ(encode_event_frame(102, {}, text("{}")), hex("11 14 10 00 00 00 00 66 00 00 00 00 00 00 00 02 7B 7D"));
  EXPECT_EQ(encode_event_frame(200, text("sid"), text("hi")),
            hex("11 14 10 00 00 00 00 c8 00 00 00 03 73 69 64 00 00 00 02 68 69"));
  // An empty payload still goes out as a whole gzip member: header, empty deflate stream, CRC and size 0.
  EXPECT_EQ(encode_frame(2, kFlagLastPacket, 0, {}),
            hex("11 22 01 00 00 00 00 14 1f 8b 08 00 00 00 00 00 00 ff 03 00 00 00 00 00 00 00 00 00"));
}

TEST(DoubaoEncode, FramePayloadInflatesToTheInput) {
  Bytes payload = text(R"({"audio":{"format":"pcm","rate":16000}})");
  // The product wraps at 256, for example 37 * 7 = 259 becomes 3, which adds 200 bytes that aren't
  // plain text to the input.
  for (int i = 0; i < 200; ++i) payload.push_back(static_cast<std::uint8_t>(i * 7));
  Bytes frame = encode_frame(1, 0, 1, payload);
  // Stops the test before the iterator ranges below could run past the end: they reach byte 18,
  // which is four header bytes, four size bytes and the ten-byte gzip header.
  ASSERT_GT(frame.size(), 18u);
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4), hex("11 10 11 00"));
  // The first byte is widened to unsigned before its shift, because a byte shifted left by 24 as a
  // plain int could overflow into the sign bit. The smaller shifts fit in an int.
  std::uint32_t size = std::uint32_t{frame[4]} << 24 | frame[5] << 16 | frame[6] << 8 | frame[7];
  EXPECT_EQ(size, frame.size() - 8);
  EXPECT_EQ(Bytes(frame.begin() + 8, frame.begin() + 18), hex("1f 8b 08 00 00 00 00 00 00 ff"));
  EXPECT_EQ(net::gzip_decode(std::span(frame).subspan(8)), payload);

  // The same bytes as a server frame decode back to the payload.
  frame[1] = 0x90;
  // Byte 0x90 means type 9 with flags 0, so the decoder expects the payload size at offset 4, just
  // where encode_frame put it. The compression nibble is still 1, so the payload is inflated on
  // the way back.
  DecodedFrame d = decode_frame(frame);
  EXPECT_EQ(d.payload, payload);
  EXPECT_EQ(d.message_type, MsgType::FullServerResponse);
}

// The low nibble of the second byte selects the optional field: 3 brings a sequence number that is
// read past, 4 and 6 bring an event number. For the audio event, 0x160 is 352, then come a
// two-byte identifier "sx" and a three-byte payload. Bytes after the declared payload are ignored,
// so size 1 over "{}" yields "{".
TEST(DoubaoDecode, Layouts) {
  struct Case {
    const char* name;
    Bytes frame;
    // The table fills this by position: payload, identifier, event number, error code, message
    // type, flags.
    DecodedFrame expected;
  };
  const Case cases[] = {
      {"plain", hex("11 90 10 00 00 00 00 02 7B 7D"), {text("{}"), {}, {}, {}, MsgType::FullServerResponse, 0}},
      {"plain with trailing bytes",
       hex("11 90 10 00 00 00 00 01 7B 7D"),
       {text("{"), {}, {}, {}, MsgType::FullServerResponse, 0}},
      {"sequence skipped",
       hex("11 93 10 00 00 00 00 07 00 00 00 02 7B 7D"),
       {text("{}"), {}, {}, {}, MsgType::FullServerResponse, 3}},
      {"event 0 ignores what follows",
       hex("11 94 10 00 00 00 00 00 ff ff ff"),
       {{}, {}, 0, {}, MsgType::FullServerResponse, 4}},
      {"connection started",
       cat({hex("11 94 10 00 00 00 00 32 00 00 00 02"), text("c1"), hex("00 00 00 02"), text("{}")}),
       {text("{}"), "c1", 50, {}, MsgType::FullServerResponse, 4}},
      {"connection failed carries meta",
       cat({hex("11 94 10 00 00 00 00 33 00 00 00 01"), text("c"), hex("00 00 00 03"), text("bad")}),
       {text("bad"), "c", 51, {}, MsgType::FullServerResponse, 4}},
      {"session started",
       cat({hex("11 94 10 00 00 00 00 96 00 00 00 02"), text("s1"), hex("00 00 00 00")}),
       {{}, "s1", 150, {}, MsgType::FullServerResponse, 4}},
      {"session finished carries meta",
       cat({hex("11 94 10 00 00 00 00 98 00 00 00 00 00 00 00 02"), text("{}")}),
       {text("{}"), "", 152, {}, MsgType::FullServerResponse, 4}},
      {"session failed carries meta",
       cat({hex("11 96 10 00 00 00 00 99 00 00 00 01"), text("s"), hex("00 00 00 01"), text("x")}),
       {text("x"), "s", 153, {}, MsgType::FullServerResponse, 6}},
      {"audio event reads the size directly",
       cat({hex("11 b4 00 00 00 00 01 60 00 00 00 02"), text("sx"), hex("00 00 00 03 01 02 03")}),
       {hex("01 02 03"), "sx", 352, {}, MsgType::AudioOnlyResponse, 4}},
      {"identifier decoded lossily",
       cat({hex("11 94 10 00 00 00 00 96 00 00 00 04 61 ff e4 62 00 00 00 00")}),
       {{},
        "a\xEF\xBF\xBD\xEF\xBF\xBD"
        "b",
        150,
        {},
        MsgType::FullServerResponse,
        4}},
      {"server error",
       cat({hex("11 f0 10 00 00 00 00 07 00 00 00 05"), text("error")}),
       {text("error"), {}, {}, 7, MsgType::ServerError, 0}},
      {"negative event number",
       cat({hex("11 94 10 00 ff ff ff ff 00 00 00 00 00 00 00 00")}),
       {{}, "", -1, {}, MsgType::FullServerResponse, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_frame(c.frame), c.expected);
  }
}

TEST(DoubaoDecode, GzipPayloads) {
  Bytes json = text(R"({"result":{"text":"hello"}})");
  Bytes packed = net::gzip_encode(json);
  // Flag 1 puts a sequence number (9) before the size. The size is written as one significant
  // byte, which works only while the packed JSON stays under 256 bytes. The packed data begins at
  // offset 12, after header, sequence and size.
  Bytes frame = cat({hex("11 91 11 00 00 00 00 09"), Bytes{0, 0, 0, static_cast<std::uint8_t>(packed.size())}, packed});
  EXPECT_EQ(decode_frame(frame).payload, json);

  Bytes corrupt = frame;
  corrupt[14] ^= 0xFF;  // inside the deflate stream
  // Only the prefix is compared, so the wording that follows it may change without breaking the
  // test.
  EXPECT_EQ(error_of(corrupt).rfind("gzip decode: ", 0), 0u);

  // A small frame that would inflate past the cap is refused.
  Bytes zeros(kMaxInflatedPayload + 1, 0);
  // One byte over the cap is the smallest input that must be refused. A run of zeros packs very
  // tightly, so the frame itself stays far below the size it claims to expand to.
  Bytes bomb = net::gzip_encode(zeros);
  Bytes big = cat({hex("11 90 11 00"),
                   Bytes{static_cast<std::uint8_t>(bomb.size() >> 24), static_cast<std::uint8_t>(bomb.size() >> 16),
                         static_cast<std::uint8_t>(bomb.size() >> 8), static_cast<std::uint8_t>(bomb.size())},
                   bomb});
  EXPECT_EQ(error_of(big).rfind("gzip decode: ", 0), 0u);
}

// The texts also fix the order of the checks: with a bad size and an unknown compression in one
// frame, the truncation is reported. Offsets count from the start of the frame, so a meta size
// after a one-byte identifier sits at 4 + 4 + 4 + 1 = 13. A size of ff ff ff ff is read as -1 and,
// for an identifier, widened to 18446744073709551615, which assumes a 64-bit size_t.
TEST(DoubaoDecode, Failures) {
  struct Case {
    const char* name;
    Bytes frame;
    const char* error;
  };
  const Case cases[] = {
      {"version 2", hex("21 90 10 00 00 00 00 00"), "doubao frame: unsupported protocol version 2"},
      {"header size 2", hex("12 90 10 00 00 00 00 00"), "doubao frame: unsupported header size 2 (only 1 supported)"},
      {"unknown type", hex("11 30 10 00 00 00 00 00"), "doubao frame: unknown msg type 3"},
      {"client audio", hex("11 20 10 00 00 00 00 00"),
       "doubao frame: unexpected client-only msg type AudioOnlyRequest on receive"},
      {"client request", hex("11 10 10 00 00 00 00 00"),
       "doubao frame: unexpected client-only msg type FullClientRequest on receive"},
      {"payload beyond the frame", hex("11 90 10 00 00 00 00 03 7B 7D"), "doubao frame: truncated payload"},
      {"negative payload size", hex("11 90 10 00 ff ff ff ff 7B 7D"), "doubao frame: truncated payload"},
      {"payload size missing", hex("11 90 10 00 00"),
       "doubao frame: truncated payload_size (need 4 bytes at offset 4, len=5)"},
      {"payload size after sequence missing", hex("11 91 10 00 00 00 00 01 00"),
       "doubao frame: truncated payload_size (need 4 bytes at offset 8, len=9)"},
      {"event missing", hex("11 94 10 00 00 00"), "doubao frame: truncated event_id (need 4 bytes at offset 4, len=6)"},
      {"error code missing", hex("11 f0 10 00 00"),
       "doubao frame: truncated error_code (need 4 bytes at offset 4, len=5)"},
      {"error text beyond the frame", hex("11 f0 10 00 00 00 00 07 00 00 00 05 65"), "doubao frame: truncated payload"},
      {"session id size missing", hex("11 94 10 00 00 00 01 60 00 00"),
       "doubao frame: truncated sessionId size (need 4 bytes at offset 8, len=10)"},
      {"connection id size missing", hex("11 94 10 00 00 00 00 32 00"),
       "doubao frame: truncated connectionId size (need 4 bytes at offset 8, len=9)"},
      {"negative session id size", hex("11 94 10 00 00 00 00 96 ff ff ff ff"),
       "doubao frame: truncated sessionId (need 18446744073709551615 bytes at offset 12, len=12)"},
      {"session id beyond the frame", hex("11 94 10 00 00 00 00 96 00 00 00 05 61 62"),
       "doubao frame: truncated sessionId (need 5 bytes at offset 12, len=14)"},
      {"meta size missing", hex("11 94 10 00 00 00 00 98 00 00 00 01 61 00 00"),
       "doubao frame: truncated meta size (need 4 bytes at offset 13, len=15)"},
      {"payload beyond the frame after id", hex("11 94 10 00 00 00 00 32 00 00 00 01 61 00 00 00 09 7b"),
       "doubao frame: truncated payload (need 9 bytes at offset 17, len=18)"},
      {"direct payload size missing after id", hex("11 b4 10 00 00 00 01 60 00 00 00 01 61"),
       "doubao frame: truncated payload_size (need 4 bytes at offset 13, len=13)"},
      {"direct payload negative after id", hex("11 b4 10 00 00 00 01 60 00 00 00 00 80 00 00 00"),
       "doubao frame: truncated payload"},
      {"unknown compression", hex("11 90 12 00 00 00 00 02 7B 7D"), "doubao frame: unknown compression 2"},
      {"truncation reported before compression", hex("11 90 12 00 00 00 00 03 7B 7D"),
       "doubao frame: truncated payload"},
      {"shorter than a header", hex("11 90 10"), "doubao frame: truncated header (len=3)"},
      {"empty", {}, "doubao frame: truncated header (len=0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.frame), c.error);
  }
}

// Every frame here ends exactly at its last declared byte, so each shorter prefix must lack
// something the decoder needs. Frames with trailing bytes, or event 0, which ignores what follows,
// would still decode after a cut and don't belong in this list.
TEST(DoubaoDecode, EveryTruncationFails) {
  Bytes packed = net::gzip_encode(text("{\"a\":1}"));
  const Bytes frames[] = {
      hex("11 90 10 00 00 00 00 02 7B 7D"),
      hex("11 93 10 00 00 00 00 07 00 00 00 02 7B 7D"),
      cat({hex("11 94 10 00 00 00 00 32 00 00 00 02"), text("c1"), hex("00 00 00 02"), text("{}")}),
      cat({hex("11 94 10 00 00 00 00 99 00 00 00 01"), text("s"), hex("00 00 00 01"), text("x")}),
      cat({hex("11 b4 00 00 00 00 01 60 00 00 00 02"), text("sx"), hex("00 00 00 03 01 02 03")}),
      cat({hex("11 f0 10 00 00 00 00 07 00 00 00 05"), text("error")}),
      cat({hex("11 90 11 00 00 00 00"), Bytes{static_cast<std::uint8_t>(packed.size())}, packed}),
  };
  for (const auto& frame : frames) {
    // Proves that the whole frame is valid, so the failures below come from the cut alone.
    EXPECT_NO_THROW(decode_frame(frame));
    for (std::size_t cut = 0; cut < frame.size(); ++cut) {
      SCOPED_TRACE(cut);
      // A copy of exactly `cut` bytes, so that ASan sees any read beyond it.
      Bytes prefix(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut));
      EXPECT_THROW(decode_frame(prefix), OvError);
    }
  }
}

TEST(DoubaoDecode, FailureIsLoggedWithAShortHexHead) {
  // Sixty bytes exceed the 48 that the log line shows, while the three-byte frame below is shown
  // whole. Changing the first byte to 0x21 makes the version 2, which triggers the failure.
  Bytes frame(60, 0xAB);
  frame[0] = 0x21;
  diagnostics::testing::CaptureLog log;
  EXPECT_THROW(decode_frame(frame), OvError);
  EXPECT_THROW(decode_frame(hex("11 90 10")), OvError);
  EXPECT_NO_THROW(decode_frame(hex("11 90 10 00 00 00 00 00")));
  std::string head = "21";
  // The head is "21" plus 47 repeats, 48 bytes in all.
  for (int i = 1; i < 48; ++i) head += " ab";
  auto lines = log.lines();
  // Three decodes leave two lines, because the successful one logs nothing. The assertion also
  // guards the indexing below.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, diagnostics::Level::Warn);
  EXPECT_EQ(lines[0].target, "doubao");
  EXPECT_EQ(lines[0].message,
            "frame decode failed (doubao frame: unsupported protocol version 2). len=60 head[48]: " + head);
  EXPECT_EQ(lines[1].message, "frame decode failed (doubao frame: truncated header (len=3)). len=3 head[3]: 11 90 10");
}

// A frame without an error code reports code 0 and still hands over its payload as text, with the
// invalid byte ff replaced by U+FFFD.
TEST(DoubaoServerError, CodeAndText) {
  auto d = decode_frame(cat({hex("11 f0 10 00 00 00 00 07 00 00 00 05"), text("error")}));
  EXPECT_EQ(server_error_message(d), (std::pair<std::int32_t, std::string>{7, "error"}));
  auto plain = decode_frame(hex("11 90 10 00 00 00 00 03 61 ff 62"));
  // The literal is split before "b" because b is a hex digit and would otherwise be read as part
  // of the \xBD escape.
  EXPECT_EQ(server_error_message(plain), (std::pair<std::int32_t, std::string>{0,
                                                                               "a\xEF\xBF\xBD"
                                                                               "b"}));
}

}  // namespace
