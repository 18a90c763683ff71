#pragma once
// The engine self-test's round trips: one short session per realtime engine that sends the built-in
// phrase once, collects the translated speech and text that come back within a bounded time, and
// stops. Nothing reconnects, plays or captions.
//
// Every network step is bounded (connect and hand-shake, each send, each wait), because the command
// that runs a round trip holds the lifecycle lock: an unbounded step would hold up every start,
// stop and audio-fault stop behind it. A round trip fails by throwing OvError with the user's text
// ("connect: …", "server error: …", "no translated audio received").

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "rt/task.hpp"
#include "settings/settings.hpp"

namespace pipeline::s2s {

// Limits of the round trips; tests shorten them.
struct RoundtripTiming {
  std::chrono::milliseconds connect_limit{10000};  // TCP, TLS and the WebSocket hand-shake
  std::chrono::milliseconds send_limit{10000};     // each frame sent
  std::chrono::milliseconds openai_total{25000};
  std::chrono::milliseconds openai_wait{10000};  // a silence this long ends receiving
  std::chrono::milliseconds gemini_total{15000};
  std::chrono::milliseconds gemini_wait{2000};  // a silence this long only leads to the next check
  std::chrono::milliseconds doubao_total{30000};
  std::chrono::milliseconds doubao_wait{15000};  // a silence this long ends receiving
  std::chrono::milliseconds doubao_chunk_pause{100};
};

struct RoundtripResult {
  std::uint64_t connected_ms = 0;    // start of the connection to the engine being reachable
  std::uint64_t first_audio_ms = 0;  // start of the phrase to the first non-empty piece of speech
  std::vector<float> audio;          // mono, 24 kHz
  std::string text;                  // every translated-text piece, in arrival order
};

inline constexpr std::uint32_t kRoundtripRate = 24000;

// The realtime translation endpoint with a bearer key; the phrase at 24 kHz in one append.
rt::Task<RoundtripResult> roundtrip_openai(std::string key, RoundtripTiming timing = {});
// The live bidirectional stream with the key in its query; the phrase at 16 kHz in one message.
rt::Task<RoundtripResult> roundtrip_gemini(std::string key, RoundtripTiming timing = {});
// An AST session through the managed service's "translate" route; the phrase in paced 100 ms
// TaskRequests once the session has started.
rt::Task<RoundtripResult> roundtrip_doubao(settings::Settings settings, RoundtripTiming timing = {});

}  // namespace pipeline::s2s
