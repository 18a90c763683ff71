#pragma once
// The Doubao speech translation engine: one connection of an AST session through the managed
// service's "translate" route (binary protobuf messages, a bearer session credential).
//
// A connection opens the route, sends StartSession and waits for SessionStarted before any audio
// goes out; every way that wait can fail is an error text of its own, because the session loop
// decides from the text whether to reconnect or stop the bridge (a rejection, an idle close).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pipeline/live_audio/diagnostics.hpp"
#include "pipeline/s2s/doubao_options.hpp"
#include "pipeline/s2s/realtime_runner.hpp"
#include "pipeline/ws/connect_ws.hpp"
#include "rt/task.hpp"

namespace pipeline::s2s {

// Limits and clocks of a Doubao connection beyond the runner's own.
struct DoubaoTiming {
  RealtimeTiming realtime{};
  std::chrono::milliseconds start_limit{10000};  // StartSession sent → SessionStarted
  // Unix-epoch milliseconds of the spoken windows and room captions (the system clock when empty).
  std::function<std::uint64_t()> wall_ms{};

  std::uint64_t read_wall_ms() const;
};

// The service's log id as logged: the header's value when every byte is visible ASCII or a tab,
// else (and when it is missing) "-", so a hostile value cannot forge or break a log line.
std::string doubao_log_id(const std::optional<std::string>& header);

// A close frame as the connection's error texts carry it: "code 4000 reason idle_timeout", or
// "no close frame". The session loop looks for the reason in it.
std::string close_frame_rendering(const std::optional<WsCloseFrame>& frame);

// What the hand-shake needs; all borrowed.
struct DoubaoStartParams {
  std::string_view mode;  // "s2s" with translated speech, else "s2t"
  std::string_view source_language;
  std::string_view target_language;
  const DoubaoOptions& options;
  const std::atomic<bool>& running;
  const DoubaoTiming& timing;
};

struct DoubaoStarted {
  std::shared_ptr<WsConnection> connection;
  std::string log_id;
  std::string session_id;
};

// Connects to the route and runs StartSession up to SessionStarted: the open session, or the
// error text the connection ends with.
rt::Task<std::variant<DoubaoStarted, std::string>> doubao_handshake(live_audio::Diagnostics& diag,
                                                                    DoubaoStartParams params);

// What one connection borrows from its session, for the connection's lifetime.
struct DoubaoConnection {
  orchestrator::Direction direction;
  // Present: translation mode ("s2s"), the service's speech is played into the clip at
  // `output_rate`. Absent: caption mode ("s2t"), text only.
  orchestrator::ClipTx* clip = nullptr;
  std::uint32_t output_rate = 48000;
  const DoubaoOptions& options;
  const std::string& source_language;  // exactly "zhen": room mode
  const std::string& target_language;
  live_audio::Receiver& input;
  CaptionRows& rows;
  const RunningFlag& running;
  const DoubaoTiming& timing;
};

// One connection of an AST session on the runner's skeleton: the hand-shake, the input in
// TaskRequests of at least 80 ms, the service's events into rows, speech and room captions, and
// FinishSession when the input ends. No value: the session ended normally (or the bridge stopped);
// else the error text the session loop decides on.
rt::Task<ConnectionResult> run_doubao_once(DoubaoConnection c);

}  // namespace pipeline::s2s
