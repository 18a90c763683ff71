#pragma once
// The Doubao speech services' binary frames as fake peers write and read them, spelled out byte by
// byte and independent of the program's codec (pipeline/providers/doubao_proto), so a fault in the
// codec cannot hide in the tests that use it.
//
// Recognition: the client sends a gzip JSON start request (header byte 1 0x10), then audio frames
// (0x20, the last one 0x22); the service answers with FullServerResponse frames (0x90, the last
// 0x92) or an error frame (0xF0). Synthesis: both sides send event frames (0x14 from the client,
// 0x94 JSON events and 0xB4 audio from the service).

#include <cstdint>
#include <string>

namespace test_support::doubao {

inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

inline std::uint32_t read_be32(const std::string& f, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(f.at(at))) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(f.at(at + 1))) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(f.at(at + 2))) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(f.at(at + 3)));
}

// A recognition reply: FullServerResponse without sequence or event, JSON uncompressed.
inline std::string asr_reply(const std::string& json, bool last = false) {
  return std::string{0x11, static_cast<char>(last ? 0x92 : 0x90), 0x10, 0x00} + be32(json.size()) + json;
}

// A ServerError frame of either service: code, then the message as size and text.
inline std::string error_frame(std::uint32_t code, const std::string& text) {
  return std::string("\x11\xF0\x10\x00", 4) + be32(code) + be32(text.size()) + text;
}

// The client's recognition frame kind: byte 1 (0x10 start request, 0x20 audio, 0x22 last audio).
inline std::uint8_t asr_client_kind(const std::string& frame) {
  return frame.size() > 1 ? static_cast<std::uint8_t>(frame[1]) : 0;
}

// A synthesis event frame from the service: JSON, uncompressed, with an identifier.
inline std::string tts_event(std::int32_t event, const std::string& payload, std::string id = "sid") {
  return std::string("\x11\x94\x10\x00", 4) + be32(static_cast<std::uint32_t>(event)) + be32(id.size()) + id +
         be32(payload.size()) + payload;
}

// Synthesised speech (event 352): raw 24 kHz PCM16 little-endian.
inline std::string tts_audio(const std::string& pcm) {
  return std::string("\x11\xB4\x00\x00", 4) + be32(352) + be32(3) + "sid" + be32(pcm.size()) + pcm;
}

// A client synthesis event frame, taken apart: event, identifier, payload.
struct TtsClientFrame {
  std::uint32_t event = 0;
  std::string id;
  std::string payload;
};

inline TtsClientFrame parse_tts_client(const std::string& f) {
  TtsClientFrame c;
  c.event = read_be32(f, 4);
  if (c.event == 1) {  // StartConnection carries no identifier
    c.payload = f.substr(12, read_be32(f, 8));
    return c;
  }
  const std::uint32_t id_len = read_be32(f, 8);
  c.id = f.substr(12, id_len);
  c.payload = f.substr(16 + id_len, read_be32(f, 12 + id_len));
  return c;
}

// The synthesis events the fake peers react to and send.
inline constexpr std::uint32_t kStartConnection = 1;
inline constexpr std::uint32_t kFinishSession = 102;
inline constexpr std::uint32_t kStartSession = 100;
inline constexpr std::uint32_t kTaskRequest = 200;
inline constexpr std::int32_t kConnectionStarted = 50;
inline constexpr std::int32_t kSessionStarted = 150;
inline constexpr std::int32_t kSessionFinished = 152;

}  // namespace test_support::doubao
