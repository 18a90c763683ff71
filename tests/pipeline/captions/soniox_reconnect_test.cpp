/*
 * Feeds one sequence of failures with hand-set times through after_failure and checks whether the
 * task ends and how long it waits.
 */
#include "pipeline/captions/soniox_reconnect.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace pipeline::captions {
namespace {

using namespace std::chrono_literals;

TEST(SonioxReconnect, StaleInputBacksOffAndOtherFailuresWaitASecond) {
  struct Case {
    const char* failure;
    std::chrono::seconds at;  // since the first failure
    bool input_closed;
    bool end;
    std::chrono::seconds delay;
  };
  // One task's failures, in order.
  const Case cases[] = {
      {"stale input skipped", 0s, false, false, 0s},  {"stale input skipped", 5s, false, false, 1s},
      {"error 401: ", 6s, false, false, 1s},          {"stale input skipped", 7s, false, false, 2s},
      {"stale input skipped", 10s, true, false, 4s},  {"stale input skipped", 12s, false, false, 4s},
      {"stale input skipped", 42s, false, false, 0s}, {"server closed", 43s, false, false, 1s},
      {"server closed", 44s, true, true, 0s},
  };
  // Shared by all cases, so their order matters. Stale delays go 0, 1, 2, 4, 4, and the 401 in
  // between leaves that count alone. At 42s, thirty seconds after the last stale failure, it
  // starts again at 0.
  ReconnectState state;
  const s2s::Instant start{};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at.count());
    const auto d = after_failure(c.failure, c.input_closed, state, start + c.at);
    EXPECT_EQ(d.end, c.end);
    EXPECT_EQ(d.delay, c.delay);
  }
}

}  // namespace
}  // namespace pipeline::captions
