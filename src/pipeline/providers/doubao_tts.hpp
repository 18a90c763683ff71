#pragma once
// Streaming synthesis over Doubao's bidirectional WebSocket service: one connection per provider,
// kept open between calls while it is fresh, one session per call (StartSession, TaskRequest,
// FinishSession, then audio until SessionFinished). Speech arrives as 24 kHz mono PCM.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pipeline/provider/provider.hpp"
#include "pipeline/ws/connect_ws.hpp"
#include "rt/mutex.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"

namespace pipeline::providers::doubao_tts {

inline constexpr std::uint32_t kSampleRate = 24000;
// A cached connection idle for longer than this is closed and replaced before the next session.
inline constexpr std::chrono::seconds kIdleLimit{30};

// Immutable once built; shared by the provider and every running stream.
struct DoubaoTtsClient {
  std::string app_id;        // X-Api-App-Key
  std::string access_token;  // X-Api-Access-Key
  std::string resource_id;   // X-Api-Resource-Id
  std::string endpoint;      // ws(s)://host/api/v3/tts/bidirection
  std::string default_voice;
};

// The endpoint of the service: the environment's OV_DOUBAO_SPEECH_BASE when set, else the built-in
// base, followed by "/api/v3/tts/bidirection".
std::string default_endpoint();

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// How long a session waits on a silent server, counted once the call holds the connection, so
// that waiting behind earlier sentences never counts. A stalled server otherwise holds the
// connection lock, and with it every later sentence and playback slot, until the bridge stops.
// On expiry the stream ends with "doubao tts: timed out waiting for {what}" and the cached
// connection is dropped.
struct Limits {
  std::chrono::milliseconds connection_started{10000};  // connect and ConnectionStarted together
  std::chrono::milliseconds session_started{10000};
  std::chrono::milliseconds audio{10000};  // between frames, until SessionFinished
};

// A connection past its connection handshake, with the instant it was last used.
struct WsHandle {
  WsConnection conn;
  std::chrono::steady_clock::time_point last_used;
};

// (speed - 1) * 100 rounded half away from zero, clamped to [-50, 50].
std::int32_t speech_rate(float speed);

// A reply payload for an error text: lossy UTF-8, cut to 300 bytes on a character boundary plus "…".
std::string truncate(std::span<const std::uint8_t> payload);
std::string truncate(std::string_view payload);

// The session requests, compact JSON with sorted keys.
std::string start_session_json(const std::string& voice, std::int32_t rate, const std::string& session_id);
std::string task_request_json(const std::string& voice, const std::string& text, const std::string& session_id);

// Connects, sends StartConnection and waits for ConnectionStarted. The connection belongs to the
// strand of the calling task.
rt::Task<WsConnection> open_and_start_connection(std::shared_ptr<const DoubaoTtsClient> client);

class DoubaoTts : public provider::TtsProvider {
 public:
  explicit DoubaoTts(std::shared_ptr<const DoubaoTtsClient> client, Clock clock = &std::chrono::steady_clock::now,
                     Limits limits = {});

  // Fails at once only for a blank voice; every network failure arrives as the stream's last item.
  rt::Task<provider::TtsStream> synthesize(std::string text, std::string voice, float speed) override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace pipeline::providers::doubao_tts
