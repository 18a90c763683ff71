/*
 * Runs small commands through a command table and checks the replies and the operation lines they
 * leave in the log. Each command is registered with a decoder, which turns the JSON arguments into
 * a value, and a body that receives this value; a decoding error answers before the body or any
 * log line. Most tests go through the headless backend with the table the fixture fills in
 * SetUp(), while two build an Invocation by hand to control the payload or to observe the moment
 * of the reply. Tests that read log lines create their CaptureLog before the first command.
 */
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "diagnostics/capture_log.hpp"
#include "pipeline/orchestrator/modes.hpp"
#include "rt/task.hpp"
#include "support/app_fixture.hpp"

namespace {

using commands::Args;
using commands::Call;
using commands::Json;
using commands::Logged;
using commands::NoArgs;
using test_support::AppFixture;

using Mode = pipeline::orchestrator::MicMode;

}  // namespace

// A specialization has to be declared in a namespace enclosing the template and before its first
// use, which is a.optional<Mode>() in SetUp(). That is why the unnamed namespace is closed above
// and opened again below.
template <>
struct commands::ArgReader<Mode> {
  static Mode read(const Json& v) { return pipeline::orchestrator::read_mic_mode(v); }
};

namespace {

struct SetMode {
  std::optional<Mode> mode;
  std::optional<std::uint64_t> expected_revision;
  std::uint64_t generation;
};

struct DispatcherTest : AppFixture {
  std::shared_ptr<commands::Table> table = std::make_shared<commands::Table>();
  // Written by the body of set_mode. Until then it holds the id of no thread, which equals no
  // running thread, so a body that never ran cannot pass the thread check.
  std::thread::id sync_thread;

  void SetUp() override {
    table->sync(
        "set_mode", Logged::Yes,
        [](const Args& a) {
          // Braces evaluate their elements from left to right, so mode is decoded first, then
          // expectedRevision, then generation. The test for the first faulty parameter depends on
          // this; the arguments of an ordinary function call have no fixed order.
          return SetMode{a.optional<Mode>("mode"), a.optional<std::uint64_t>("expectedRevision"),
                         a.required<std::uint64_t>("generation")};
        },
        [this](const Call& call, SetMode p) {
          sync_thread = std::this_thread::get_id();
          // An absent mode is sent as -1 to keep it apart from the enumeration's values; the tests
          // expect 1 for original and 2 for translate.
          return Json{{"mode", p.mode ? static_cast<int>(*p.mode) : -1},
                      {"expected", p.expected_revision ? Json(*p.expected_revision) : Json()},
                      {"generation", p.generation},
                      {"caller", call.window}};
        });
    table->sync(
        "speak", Logged::Yes, [](const Args& a) { return a.required<std::string>("text"); },
        [](const Call&, std::string) {});
    // Registered with Logged::Yes just like speak, yet a success leaves no line. The quiet rule
    // therefore does not come from this registration.
    table->sync("bridge_status", Logged::Yes, commands::no_args, [](const Call&, NoArgs) { return 1; });
    // The body only throws, so its return type is written out; it would otherwise be deduced as
    // void. With Logged::No not even the failure is written.
    table->sync("fail_quiet", Logged::No, commands::no_args,
                [](const Call&, NoArgs) -> int { throw OvError::not_running(); });
    table->sync("microphone_permission", Logged::Yes, commands::no_args,
                [](const Call&, NoArgs) -> int { throw OvError::other("denied"); });
    table->async(
        "wait_add", Logged::Yes,
        [](const Args& a) { return std::pair(a.required<std::uint64_t>("a"), a.required<std::uint64_t>("b")); },
        [](Call, std::pair<std::uint64_t, std::uint64_t> p) -> rt::Task<std::uint64_t> {
          co_await rt::sleep(std::chrono::milliseconds(1));
          co_return p.first + p.second;
        });
    // The sleep comes before the throw so that the failure leaves a resumed coroutine and not the
    // initial call.
    table->async("async_fail", Logged::Yes, commands::no_args, [](Call, NoArgs) -> rt::Task<void> {
      co_await rt::sleep(std::chrono::milliseconds(1));
      throw OvError::audio_device_failed("gone");
    });
    // Failures that are not OvErrors, on the async path.
    table->async("async_throws", Logged::Yes, commands::no_args, [](Call, NoArgs) -> rt::Task<int> {
      co_await rt::sleep(std::chrono::milliseconds(1));
      throw std::runtime_error("disk full");
    });
    table->async("own_abort", Logged::Yes, commands::no_args, [](Call, NoArgs) -> rt::Task<int> {
      co_await rt::sleep(std::chrono::milliseconds(1));
      // The body's own operation_aborted (a socket closed under it), with no cancellation asked for.
      throw boost::system::system_error(boost::asio::error::operation_aborted, "read");
    });
    build([this](platform::webview::Builder& b) { b.invoke_handler(commands::invoke_handler(table)); });
  }

  platform::webview::headless::Reply invoke(const std::string& cmd, Json args = Json::object()) {
    return backend->invoke("main", cmd, std::move(args));
  }
};

TEST_F(DispatcherTest, DecodingFailuresAnswerWithTheirTextsAndWriteNoOperation) {
  diagnostics::testing::CaptureLog log;
  struct Case {
    std::string cmd;
    Json args;
    std::string error;
  };
  // The wording separates a missing key from an explicit null, and a wrong type from a bad value:
  // -1 is an integer out of range, while 2.0 is refused as floating point although it is whole.
  // Command names are case-sensitive, so Set_mode is not found.
  const std::vector<Case> cases = {
      {"set_mode", Json::object(), "command set_mode missing required key generation"},
      {"set_mode",
       {{"generation", "1"}},
       "invalid args `generation` for command `set_mode`: invalid type: string \"1\", expected u64"},
      {"set_mode",
       {{"generation", -1}},
       "invalid args `generation` for command `set_mode`: invalid value: integer `-1`, expected u64"},
      {"set_mode",
       {{"generation", 1.5}},
       "invalid args `generation` for command `set_mode`: invalid type: floating point `1.5`, expected u64"},
      {"set_mode",
       {{"generation", 2.0}},
       "invalid args `generation` for command `set_mode`: invalid type: floating point `2.0`, expected u64"},
      {"set_mode",
       {{"generation", nullptr}},
       "invalid args `generation` for command `set_mode`: invalid type: null, expected u64"},
      {"set_mode",
       {{"mode", "loud"}, {"generation", 1}},
       "invalid args `mode` for command `set_mode`: unknown variant `loud`, expected one of `mute`, `original`, "
       "`translate`"},
      // Parameters are decoded in order: the first faulty one is named.
      {"set_mode",
       {{"mode", 3}, {"expectedRevision", "x"}},
       "invalid args `mode` for command `set_mode`: invalid type: integer `3`, expected string or map"},
      {"set_mode",
       {{"mode", "Translate"}, {"generation", 1}},
       "invalid args `mode` for command `set_mode`: unknown variant `Translate`, expected one of `mute`, "
       "`original`, `translate`"},
      {"set_mode",
       {{"mode", {{"translate", 1}}}, {"generation", 1}},
       "invalid args `mode` for command `set_mode`: invalid type: integer `1`, expected unit variant"},
      {"speak",
       {{"text", true}},
       "invalid args `text` for command `speak`: invalid type: boolean `true`, expected a string"},
      {"Set_mode", Json::object(), "Command Set_mode not found"},
  };
  for (const auto& c : cases) {
    auto r = invoke(c.cmd, c.args);
    EXPECT_FALSE(r.ok) << c.cmd << " " << c.args.dump();
    EXPECT_EQ(r.error, c.error) << c.args.dump();
  }
  // The commands used here are registered with Logged::Yes, so the empty log shows that decoding
  // comes before the started line.
  EXPECT_TRUE(log.messages("command").empty());
}

// Enumerations read in arguments exactly as they read inside the settings record.
TEST(ReadVariant, FollowsTheSettingsRecordRules) {
  // A case has either an index or an error. The error is null where the value must be read, and
  // the index is empty where it must be refused.
  struct Case {
    Json value;
    bool three;  // read as one of `a`, `b`, `c`; else as `microphone` or `system`
    std::optional<std::size_t> index;
    const char* error;
  };
  // A variant is written as its plain name or as an object with that single key and a null value.
  // Two permitted names are joined with "or" in the message, three are listed after "one of".
  const std::vector<Case> cases = {
      {"system", false, 1, nullptr},
      {{{"microphone", nullptr}}, false, 0, nullptr},
      {"speaker", false, {}, "unknown variant `speaker`, expected `microphone` or `system`"},
      {"x", true, {}, "unknown variant `x`, expected one of `a`, `b`, `c`"},
      {true, false, {}, "invalid type: boolean `true`, expected string or map"},
      {Json::array({"a"}), true, {}, "invalid type: sequence, expected string or map"},
      {Json::object(), true, {}, "invalid value: map, expected map with a single key"},
      {{{"a", "p"}}, true, {}, "invalid type: string \"p\", expected unit variant"},
  };
  for (const auto& c : cases) {
    try {
      const auto index = c.three ? commands::read_variant(c.value, {"a", "b", "c"})
                                 : commands::read_variant(c.value, {"microphone", "system"});
      // The result is the position in the list, so system gives 1. If a bad value were accepted,
      // the index could not equal the empty optional and this check would fail.
      EXPECT_EQ(index, c.index) << c.value.dump();
      EXPECT_EQ(c.error, nullptr) << c.value.dump();
    } catch (const commands::ArgError& e) {
      // A good value that is refused ends up here too: the empty string is then compared with the
      // message and the test fails with that message shown.
      EXPECT_EQ(c.error ? std::string(c.error) : "", e.what()) << c.value.dump();
    }
  }
}

TEST_F(DispatcherTest, BytesPayloadIsRefusedForKeyedArguments) {
  std::string answer;
  platform::webview::Resolver resolver(1, [&](std::string m) { answer = std::move(m); });
  // Built by hand because invoke() passes JSON arguments, while this needs the bytes payload set
  // and the JSON left null.
  platform::webview::Invocation inv{"speak", Json(), std::string("\x01\x02"), "main", resolver, app->handle()};
  // True means that the table knew the command and answered it, even though the answer is an
  // error.
  EXPECT_TRUE(table->dispatch(inv));
  EXPECT_EQ(Json::parse(answer)["error"],
            "command speak expected a value for key text but the IPC call used a bytes payload");
}

TEST_F(DispatcherTest, SyncCommandsRunOnTheDeliveringThreadAndDecodeOptionals) {
  // A null mode and a missing expectedRevision both decode as absent, shown as -1 and null in the
  // reply.
  auto r = invoke("set_mode", {{"mode", nullptr}, {"generation", 4}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, (Json{{"mode", -1}, {"expected", nullptr}, {"generation", 4}, {"caller", "main"}}));
  EXPECT_EQ(sync_thread, std::this_thread::get_id());
  r = invoke("set_mode", {{"mode", "translate"}, {"expectedRevision", 9}, {"generation", 4}});
  EXPECT_EQ(r.value["mode"], 2);
  EXPECT_EQ(r.value["expected"], 9);
  // The object form of a variant gives the same result as its plain name.
  r = invoke("set_mode", {{"mode", {{"original", nullptr}}}, {"generation", 4}});
  EXPECT_EQ(r.value["mode"], 1) << r.error;
  r = invoke("speak", {{"text", "hi"}});
  EXPECT_TRUE(r.ok);
  // The body of speak returns void, which reaches the page as null.
  EXPECT_EQ(r.value, nullptr);
}

TEST_F(DispatcherTest, OperationLinesFollowTheLoggedAndQuietRules) {
  diagnostics::testing::CaptureLog log;
  EXPECT_TRUE(invoke("speak", {{"text", "hi"}}).ok);
  EXPECT_TRUE(invoke("bridge_status").ok);                          // quiet and successful: nothing
  EXPECT_EQ(invoke("fail_quiet").error, "Orvenna is not running");  // not logged at all
  EXPECT_EQ(invoke("microphone_permission").error, "denied");       // quiet, but failures are written
  auto r = invoke("async_fail");
  EXPECT_EQ(r.error, "audio device error: gone");
  r = invoke("wait_add", {{"a", 2}, {"b", 3}});
  EXPECT_EQ(r.value, 5);

  auto lines = log.messages("command");
  // Two lines each for speak, async_fail and wait_add, one for microphone_permission, none for
  // bridge_status and fail_quiet: 2 + 2 + 2 + 1 = 7.
  ASSERT_EQ(lines.size(), 7u) << ::testing::PrintToString(lines);
  const std::vector<std::string> patterns = {
      R"(op=(\d+) command=speak started)",
      R"(op=(\d+) command=speak succeeded elapsed_ms=\d+)",
      R"(op=(\d+) command=microphone_permission failed elapsed_ms=\d+ reason=denied)",
      R"(op=(\d+) command=async_fail started)",
      R"(op=(\d+) command=async_fail failed elapsed_ms=\d+ reason=audio device error: gone)",
      R"(op=(\d+) command=wait_add started)",
      R"(op=(\d+) command=wait_add succeeded elapsed_ms=\d+)",
  };
  std::vector<unsigned long> ids;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, std::regex(patterns[i]))) << lines[i];
    ids.push_back(std::stoul(m[1]));
  }
  // Both lines of one operation share its number, and later commands have higher ones. Only the
  // order is checked between commands, so gaps in the numbering are allowed.
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_LT(ids[1], ids[2]);
  EXPECT_LT(ids[2], ids[3]);
  EXPECT_EQ(ids[3], ids[4]);
  EXPECT_EQ(ids[5], ids[6]);
}

TEST_F(DispatcherTest, EveryAsyncFailureIsAFailedLineAndAnAnswerNeverAnInterruption) {
  diagnostics::testing::CaptureLog log;
  struct Case {
    const char* cmd;
    const char* error;
  };
  // The second text is what system_error builds from its prefix, the message and the code; 125 is
  // ECANCELED on Linux. Getting it as the reply shows that an abort raised by the body itself is
  // treated as an ordinary failure.
  const Case cases[] = {
      {"async_throws", "disk full"},
      {"own_abort", "read: Operation canceled [system:125]"},
  };
  for (const auto& c : cases) {
    auto r = invoke(c.cmd);
    EXPECT_FALSE(r.ok) << c.cmd;
    EXPECT_EQ(r.error, c.error) << c.cmd;
  }
  const auto lines = log.messages("command");
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  for (std::size_t i = 0; i < 2; ++i) {
    // Each command writes a started and a failed line, so the failed ones are at 1 and 3.
    const auto& line = lines[2 * i + 1];
    // The reason is left open in the pattern because the brackets in the second error would act as
    // a character class. Its exact text is compared by ends_with() below.
    const std::string pattern =
        std::string(R"(op=\d+ command=)") + cases[i].cmd + R"( failed elapsed_ms=\d+ reason=.*)";
    EXPECT_TRUE(std::regex_match(line, std::regex(pattern))) << line;
    EXPECT_TRUE(line.ends_with(std::string(" reason=") + cases[i].error)) << line;
  }
}

TEST_F(DispatcherTest, TheSucceededLineIsWrittenBeforeTheReplyGoesOut) {
  diagnostics::testing::CaptureLog log;
  // Filled from inside the resolver, so it holds the log as it stood when the reply went out. Had
  // the reply been sent first, it would contain the started line alone.
  std::vector<std::string> lines_at_reply;
  platform::webview::Invocation inv{
      "speak",
      {{"text", "hi"}},
      std::nullopt,
      "main",
      platform::webview::Resolver(1, [&](std::string) { lines_at_reply = log.messages("command"); }),
      app->handle()};
  ASSERT_TRUE(commands::invoke_handler(table)(inv));
  // No waiting is needed: speak is a sync command, so its reply has been made by the time the
  // handler returns.
  ASSERT_EQ(lines_at_reply.size(), 2u) << ::testing::PrintToString(lines_at_reply);
  EXPECT_TRUE(std::regex_match(lines_at_reply[1], std::regex(R"(op=\d+ command=speak succeeded elapsed_ms=\d+)")));
}

TEST(CommandTable, ApplicationTableHoldsOnlyBuiltCommandsAndRefusesDuplicates) {
  commands::Table table;
  table.sync("x", Logged::No, commands::no_args, [](const Call&, NoArgs) {});
  // A second registration under the same name throws instead of replacing the first, and the name
  // is still found afterwards. Lookup tells x from X.
  EXPECT_THROW(table.sync("x", Logged::No, commands::no_args, [](const Call&, NoArgs) {}), std::logic_error);
  EXPECT_TRUE(table.contains("x"));
  EXPECT_FALSE(table.contains("X"));
}

}  // namespace
