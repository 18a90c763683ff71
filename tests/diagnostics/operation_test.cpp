/*
 * Checks the log lines that an Operation writes over its life and how diagnostics::command() wraps
 * a coroutine in one. An operation takes a number when it is made, and finish_ok(), finish_error()
 * or, failing both, its destruction decides the closing line. Commands that poll() accepts as
 * quiet skip the started and succeeded lines but still report failures and interruptions. The
 * Command tests take the same path through Asio, where a value, an exception, a cancellation or a
 * destroyed frame picks the ending.
 */
#include "diagnostics/operation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>

#include <stdexcept>
#include <string>

#include "diagnostics/capture_log.hpp"
#include "diagnostics/command.hpp"
#include "diagnostics/redact.hpp"
#include "error/ov_error.hpp"

namespace asio = boost::asio;

namespace {

using diagnostics::Level;
using diagnostics::Operation;
using diagnostics::testing::CaptureLog;
using ::testing::MatchesRegex;

std::string op(std::uint64_t id, std::string_view rest) { return "op=" + std::to_string(id) + " " + std::string(rest); }

TEST(Operation, SuccessWritesStartedAndSucceeded) {
  CaptureLog log;
  std::uint64_t id = 0;
  {
    Operation o("bridge_start");
    id = o.id();
    o.finish_ok();
  }
  const auto lines = log.lines();
  // The operation was destroyed after finish_ok() when its block ended, and that must add no third
  // line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].target, "command");
  EXPECT_EQ(lines[0].level, Level::Info);
  EXPECT_EQ(lines[0].message, op(id, "command=bridge_start started"));
  EXPECT_EQ(lines[1].level, Level::Info);
  EXPECT_THAT(lines[1].message, MatchesRegex(op(id, "command=bridge_start succeeded elapsed_ms=[0-9]+")));
  EXPECT_EQ(log.flushes(), 0u);  // started and succeeded lines are not flushed
}

TEST(Operation, QuietSuccessConsumesANumberSilently) {
  CaptureLog log;
  Operation a("bridge_stop");
  a.finish_ok();
  {
    Operation quiet("bridge_status");
    // Quiet and logged commands draw from one sequence, so a gap in the logged numbers, n and then
    // n + 2, can stand for a silent success.
    EXPECT_EQ(quiet.id(), a.id() + 1);
    quiet.finish_ok();
  }
  Operation b("bridge_stop");
  b.finish_ok();
  EXPECT_EQ(b.id(), a.id() + 2);
  for (const auto& m : log.messages()) EXPECT_EQ(m.find("bridge_status"), std::string::npos) << m;
  EXPECT_EQ(log.lines().size(), 4u);
}

TEST(Operation, FailureIsErrorRedactedAndFlushedEvenWhenQuiet) {
  diagnostics::register_secret("sk-opfail-55");
  CaptureLog log;
  std::uint64_t id = 0;
  {
    Operation o("microphone_permission");
    id = o.id();
    o.finish_error("openai api error: key sk-opfail-55 rejected\nretry");
  }
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);  // no started line for a quiet command
  EXPECT_EQ(lines[0].level, Level::Error);
  // The line break in the reason arrives as a backslash and an n; the pattern doubles that
  // backslash for the regex and again for the C++ literal.
  EXPECT_THAT(lines[0].message, MatchesRegex(op(id,
                                                "command=microphone_permission failed elapsed_ms=[0-9]+ "
                                                "reason=openai api error: key \\[redacted\\] rejected\\\\nretry")));
  EXPECT_EQ(log.flushes(), 1u);
}

TEST(Operation, DroppedUnfinishedWritesInterruptedOnce) {
  CaptureLog log;
  std::uint64_t id = 0;
  {
    Operation o("bridge_status");  // quiet commands report interruptions too
    id = o.id();
    // Locals are destroyed in reverse order, so this one goes first and writes the interrupted
    // line; the moved-from o then goes silently.
    Operation moved(std::move(o));  // only the live operation reports
  }
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::Error);
  EXPECT_THAT(lines[0].message,
              MatchesRegex(op(id, "command=bridge_status interrupted elapsed_ms=[0-9]+ panicking=false")));
  EXPECT_EQ(log.flushes(), 1u);

  log.clear();
  { Operation("bridge_status").finish_error("x"); }  // finish then drop: nothing more
  EXPECT_EQ(log.lines().size(), 1u);
}

// An exception is a failure, never a panic (a panic ends the process before anything is dropped).
TEST(Operation, DroppedDuringUnwindingIsNoPanic) {
  CaptureLog log;
  try {
    Operation o("export_captions");
    throw std::runtime_error("fault");
  } catch (const std::runtime_error&) {
  }
  const auto messages = log.messages("command");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_THAT(messages[1], MatchesRegex(".* interrupted elapsed_ms=[0-9]+ panicking=false"));
}

TEST(Operation, QuietCommandsAreExactlyTheSixPollers) {
  for (const char* name : {"bridge_status", "meeting_audio_output", "audio_device_snapshot", "microphone_permission",
                           "list_audio_applications", "bridge_audio_driver_status"}) {
    EXPECT_TRUE(Operation::poll(name)) << name;
  }
  // Matching is exact: a capital, a trailing space, a mere prefix and the empty name are refused.
  for (const char* name : {"bridge_start", "Bridge_status", "bridge_status ", "bridge", ""}) {
    EXPECT_FALSE(Operation::poll(name)) << name;
  }
}

asio::awaitable<int> value_after(asio::steady_timer& timer, int v) {
  // A cancelled wait makes use_awaitable throw, so v is returned only if the timer really expires.
  co_await timer.async_wait(asio::use_awaitable);
  co_return v;
}

asio::awaitable<int> failing() {
  throw OvError::not_running();
  // Never reached, but co_return is what makes this a coroutine. Without it the throw would happen
  // at the call, before command() had a body to await.
  co_return 0;
}

TEST(Command, PassesTheOutcomeThroughAndLogsIt) {
  CaptureLog log;
  asio::io_context io;
  asio::steady_timer timer(io, std::chrono::milliseconds(0));
  int got = 0;
  std::string failure;
  asio::co_spawn(io, diagnostics::command("bridge_start", value_after(timer, 42)), [&](std::exception_ptr e, int v) {
    if (!e) got = v;
  });
  asio::co_spawn(io, diagnostics::command("bridge_stop", failing()), [&](std::exception_ptr e, int) {
    try {
      if (e) std::rethrow_exception(e);
    } catch (const OvError& err) {
      failure = err.display();
    }
  });
  io.run();
  EXPECT_EQ(got, 42);
  EXPECT_EQ(failure, "Orvenna is not running");
  const auto messages = log.messages("command");
  ASSERT_EQ(messages.size(), 4u);
  // Both bodies share one io_context and may interleave, so the lines are searched for rather than
  // indexed.
  EXPECT_THAT(messages,
              ::testing::Contains(MatchesRegex("op=[0-9]+ command=bridge_start succeeded elapsed_ms=[0-9]+")));
  EXPECT_THAT(messages, ::testing::Contains(MatchesRegex(
                            "op=[0-9]+ command=bridge_stop failed elapsed_ms=[0-9]+ reason=Orvenna is not running")));
}

TEST(Command, CancelledOrAbandonedBodyWritesInterruptedWithoutPanicking) {
  CaptureLog log;
  {
    asio::io_context io;
    asio::steady_timer timer(io, std::chrono::hours(1));
    asio::cancellation_signal cancel;
    bool cancelled = false;
    asio::co_spawn(
        io, diagnostics::command("bridge_start", value_after(timer, 1)),
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, int) { cancelled = e != nullptr; }));
    // Runs the body as far as its timer wait without blocking for the hour, which gives the emit
    // something to cancel. The pending wait counts as work, so io is not stopped and run() needs
    // no restart.
    io.poll();
    // Terminal is the kind of cancellation that a coroutine started by co_spawn accepts by
    // default.
    cancel.emit(asio::cancellation_type::terminal);
    io.run();
    EXPECT_TRUE(cancelled);
  }
  {
    // The frame is destroyed with the context while the body is still waiting.
    asio::io_context io;
    // Declared after io, so it is destroyed first and aborts its wait. Nothing runs io again, so
    // the body never resumes and the line can come only from the destruction of its frame.
    asio::steady_timer timer(io, std::chrono::hours(1));
    asio::co_spawn(io, diagnostics::command("test_realtime_engine", value_after(timer, 1)), asio::detached);
    io.poll();
  }
  const auto messages = log.messages("command");
  ASSERT_EQ(messages.size(), 4u);
  // The two blocks run one after the other, so here the order is fixed: started and interrupted
  // for the first command, then the same for the second.
  EXPECT_THAT(messages[1],
              MatchesRegex("op=[0-9]+ command=bridge_start interrupted elapsed_ms=[0-9]+ panicking=false"));
  EXPECT_THAT(messages[3],
              MatchesRegex("op=[0-9]+ command=test_realtime_engine interrupted elapsed_ms=[0-9]+ panicking=false"));
}

}  // namespace
