#pragma once
// The managed service's "translate" route for Doubao session tests: a scripted AST peer on the fake
// WebSocket server, plain or TLS.
//
// It admits only the upgrade to "/v1/translate" carrying "Authorization: Bearer <token>" (401
// otherwise, 404 for another path), and reads every request with an independent protobuf
// transcription of the messages (never the program's codec), so an encoding fault cannot hide in
// both ends. What the client does out of order is recorded as a violation rather than answered:
// StartSession (100) first, TaskRequests (200) only after the peer sent SessionStarted (150),
// FinishSession (102) last and carrying nothing but the session id, one session id per connection.
//
// Each connection plays its own script, by connection order (the last one serves every further
// connection): the answer to StartSession, steps after chosen TaskRequests, the answer to
// FinishSession. Steps are the fake server's own (send, close, drop, stall, …); `ast_send` makes
// the step of one encoded response.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_ws_server.hpp"
#include "support/test_certs.hpp"

namespace test_support {

// One response of the service; fields left at their defaults are not sent. `status` present adds
// the response metadata with that code and `message`.
struct AstEvent {
  int event = 0;
  std::string text{};
  std::string data{};
  int start_time = 0;
  int end_time = 0;
  std::optional<int> status{};
  std::string message{};
  std::string detected_language{};
};

// The encoded response, and the step that sends it as one binary message.
std::string ast_response(const AstEvent& e);
ws::Step ast_send(const AstEvent& e);
// 32-bit little-endian floats, as event 352 carries translated speech.
std::string ast_audio(const std::vector<float>& samples);

// What the peer read of one request.
struct AstRequest {
  int event = 0;
  std::string session_id;
  // StartSession only.
  std::string mode;
  std::string source_language;
  std::string target_language;
  std::string speaker;
  // TaskRequest only: the 16-bit samples of its audio.
  std::vector<std::int16_t> samples;
};

struct AstSession {
  std::string target;
  std::vector<AstRequest> requests;
  std::vector<std::string> violations;
  bool ended = false;  // the connection is over on the peer's side
};

// The header "X-Tt-Logid" of the upgrade answer.
enum class AstLogId {
  Valid,     // "20261218-logid-0001"
  NonAscii,  // a byte above 0x7E in it
  Missing,
};

struct AstScript {
  // Refuse or Drop play the fake server's upgrade faults instead of admitting the client.
  WsScript::Upgrade upgrade = WsScript::Upgrade::Accept;
  int refuse_status = 500;
  AstLogId log_id = AstLogId::Valid;
  // Played when StartSession arrives.
  std::vector<ws::Step> on_start{ast_send({.event = 150})};
  // Played after the n-th TaskRequest of the connection (from 1).
  std::map<std::size_t, std::vector<ws::Step>> on_task{};
  // Played when FinishSession arrives.
  std::vector<ws::Step> on_finish{ast_send({.event = 152})};
};

inline constexpr const char* kAstLogId = "20261218-logid-0001";

class FakeAstPeer {
 public:
  explicit FakeAstPeer(std::string token, TlsMode tls = TlsMode::Plain);
  ~FakeAstPeer();
  FakeAstPeer(const FakeAstPeer&) = delete;
  FakeAstPeer& operator=(const FakeAstPeer&) = delete;

  void set_scripts(std::vector<AstScript> scripts);

  // The service origin to point the managed session at: "https://127.0.0.1:{port}" (or
  // "https://localhost:{port}" with TLS); the client turns it into ws(s) itself.
  std::string endpoint() const;
  std::size_t connection_count() const;
  std::vector<AstSession> sessions() const;
  // Waits until `pred` holds for the recorded sessions; false on time-out.
  bool wait_until(const std::function<bool(const std::vector<AstSession>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace test_support
