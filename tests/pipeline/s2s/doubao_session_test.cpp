/*
 * Checks how doubao_terminal_message sorts the error text of a failed session. A returned message
 * means that the whole bridge stops and the user sees that message; no value means that the
 * session may reconnect. The choice rests on the text and on whether the session captions a room.
 */
#include "pipeline/s2s/doubao_session.hpp"

#include <gtest/gtest.h>

#include "state/audio_fault.hpp"

namespace {

TEST(DoubaoTerminal, StopsTheBridgeOnlyWhereRetryingCannotHelp) {
  const std::string room = "Room captions could not start. Check your connection and try again.";
  const std::string idle = "idle_timeout: Translation stopped after 10 minutes of silence.";
  // Both a 401 on connecting and an invalid_translation_request lead to this message, while a 403
  // is retried like an ordinary failure.
  const std::string rejected(state::kSessionRejected);
  const struct {
    std::string error;
    bool room;
    // Empty means "retry"; otherwise this is the exact text for the user.
    std::optional<std::string> message;
  } cases[] = {
      {"session start failed (45000001): invalid request", true, room},
      // Outside room mode the same refusal is retried.
      {"session start failed (45000001): invalid request", false, std::nullopt},
      {"SessionFailed during start", true, room},
      {"SessionFailed during start", false, std::nullopt},
      // Only the whole text: a later SessionFailed is an ordinary failure.
      {"SessionFailed", true, std::nullopt},
      {"x SessionFailed during start", true, std::nullopt},
      {"service closed: code 4000 reason idle_timeout", false, idle},
      {"server error (45000000): session idle_timeout reached", true, idle},
      // The room test comes first.
      {"session start failed (1): idle_timeout", true, room},
      {"connect: HTTP error: 401 Unauthorized", false, rejected},
      {"server error (45000002): invalid_translation_request", false, rejected},
      {"connect: HTTP error: 403 Forbidden", false, std::nullopt},
      {"server closed mid-stream", true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pipeline::s2s::doubao_terminal_message(c.error, c.room), c.message) << c.error << " room=" << c.room;
  }
}

}  // namespace
