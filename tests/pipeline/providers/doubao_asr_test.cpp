/*
 * Drives the Doubao speech recognition client against a fake WebSocket server and checks the
 * frames it sends and what it makes of the replies. Most tests script the server with replying(),
 * call run() to push audio through run_session, and compare the Outcome of transcript, error text,
 * partials and definite segments. A second fixture covers the managed route, which takes address
 * and credential from process-wide service state and resets it around each test. The last tests
 * start the session in the background, because they feed or withhold audio while it is running.
 */
#include "pipeline/providers/doubao_asr.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "diagnostics/capture_log.hpp"
#include "error/ov_error.hpp"
#include "net/gzip.hpp"
#include "relay/state.hpp"
#include "rt/channel.hpp"
#include "service/session.hpp"
#include "support/fake_ws_server.hpp"
#include "support/providers/doubao_frames.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"

namespace {

using namespace test_support;
using namespace pipeline::providers::doubao_asr;
using pipeline::provider::DefiniteSegment;
using Seg = DefiniteSegment;

constexpr std::uint32_t None = UINT32_MAX;  // table shorthand for an absent time

using test_support::doubao::be32;
using test_support::doubao::error_frame;
// A FullServerResponse without sequence or event, payload uncompressed.
std::string reply(const std::string& json, bool last = false) { return test_support::doubao::asr_reply(json, last); }

// A frame sent by the client, reduced to the parts that vary. Byte 0 is checked while parsing and
// not kept.
struct ClientFrame {
  std::uint8_t type_flags = 0;  // byte 1
  std::uint8_t ser_comp = 0;    // byte 2
  std::string payload;          // inflated
};

// Expects four header bytes, a big-endian 32-bit length and a gzip body. The start request and the
// audio frames share this layout, so one parser serves both.
ClientFrame parse_client_frame(const std::string& data) {
  ClientFrame f;
  EXPECT_GE(data.size(), 8u);
  EXPECT_EQ(static_cast<std::uint8_t>(data[0]), 0x11);
  f.type_flags = static_cast<std::uint8_t>(data[1]);
  f.ser_comp = static_cast<std::uint8_t>(data[2]);
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  // The most significant byte comes first: 00 00 01 2C reads as 1 * 256 + 44 = 300.
  const std::uint32_t size = (p[4] << 24) | (p[5] << 16) | (p[6] << 8) | p[7];
  // The length must cover the rest of the message exactly, so a frame with missing or surplus
  // bytes fails here.
  EXPECT_EQ(size, data.size() - 8);
  auto inflated = net::gzip_decode(std::span(p + 8, data.size() - 8));
  f.payload.assign(inflated.begin(), inflated.end());
  return f;
}

// Holds either a result or an error text. Partials and definites are filled in both cases, since a
// session may send some before it fails.
struct Outcome {
  std::optional<pipeline::provider::Transcript> result;
  std::string error;
  std::vector<std::string> partials;
  std::vector<DefiniteSegment> definites;
};

// Runs one whole session to its end on prepared audio. The client is copied into the session, so a
// test can change its own client between runs.
Outcome run(const DoubaoAsrClient& client, std::vector<std::vector<float>> chunks,
            std::vector<std::string> context = {}, std::optional<std::string> language = std::nullopt) {
  auto [atx, arx] = rt::unbounded_channel<std::vector<float>>();
  for (auto& c : chunks) atx.try_send(std::move(c));
  // All the audio is queued and the queue closed before the session starts, so the session finds
  // its end without further help and the frames it cuts do not depend on timing.
  atx.close();
  auto [ptx, prx] = rt::unbounded_channel<std::string>();
  auto [dtx, drx] = rt::unbounded_channel<DefiniteSegment>();
  // The error text is taken inside the task: the exception object never crosses threads.
  Outcome out = rt::block_on([](rt::Task<pipeline::provider::Transcript> session) -> rt::Task<Outcome> {
    Outcome o;
    try {
      o.result = co_await std::move(session);
    } catch (const OvError& e) {
      o.error = e.what();
    }
    co_return o;
  }(run_session(std::make_shared<const DoubaoAsrClient>(client), std::move(arx), language, context,
                                                                                  std::optional(std::move(ptx)),
                                                                                  std::optional(std::move(dtx)))));
  while (auto p = prx.try_recv()) out.partials.push_back(*p);
  while (auto d = drx.try_recv()) out.definites.push_back(*d);
  // The result queues are read after the session is over, so try_recv finds everything that was
  // sent and the order is kept.
  return out;
}

// Runs a session for its error text, taken inside the task like run()'s.
rt::JoinHandle<std::string> spawn_for_error(rt::Task<pipeline::provider::Transcript> session) {
  // The session is passed as a parameter and not captured. Parameters move into the coroutine's
  // frame, whereas captures live in the lambda object, which is gone once this statement ends
  // while the task still runs.
  return rt::spawn([](rt::Task<pipeline::provider::Transcript> s) -> rt::Task<std::string> {
    try {
      co_await std::move(s);
    } catch (const OvError& e) {
      co_return std::string(e.what());
    }
    // An empty text means that the session ended without an error.
    co_return std::string();
  }(std::move(session)));
}

// create() validates the credentials and sets the default address, which is then replaced by that
// of the fake server. Tests rely on the values app-1, tok-1 and 1200 set here.
DoubaoAsrClient direct_client(const FakeWsServer& server) {
  auto client = DoubaoAsrClient::create("app-1", "tok-1", std::nullopt, 1200);
  client.endpoint = server.url(std::string(kRecognitionPath));
  return client;
}

// A peer that waits for the start request and the last audio frame, then plays `replies`.
WsScript replying(std::vector<ws::Step> replies, std::size_t client_frames = 2) {
  // The default of 2 fits a session whose audio stays below one full frame: the start request and
  // a single frame flagged as last. Longer audio needs the matching count, or the reply would go
  // out too early.
  WsScript script;
  script.steps.push_back(ws::await_frames(client_frames));
  for (auto& r : replies) script.steps.push_back(std::move(r));
  return script;
}

class DoubaoAsrTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { trust_test_ca(); }
};

// A blank app ID or token is rejected. A blank resource ID falls back to the default, while " abc
// " is kept with its blanks.
TEST(DoubaoAsrClientCreate, CredentialsAndResourceId) {
  struct Case {
    std::string app_id, token;
    std::optional<std::string> resource;
    std::string expect_resource;  // empty: construction fails
  };
  const std::vector<Case> cases = {
      {"   ", "tok", std::nullopt, ""},
      {"app", "\t\n", std::nullopt, ""},
      {"app", "tok", std::nullopt, std::string(kDefaultResourceId)},
      {"app", "tok", "", std::string(kDefaultResourceId)},
      {"app", "tok", "  ", std::string(kDefaultResourceId)},
      {"app", "tok", " abc ", " abc "},
  };
  for (const auto& c : cases) {
    // An empty expect_resource marks a row that must throw. The catch branch turns a throw from
    // any other row into a failure.
    try {
      const auto client = DoubaoAsrClient::create(c.app_id, c.token, c.resource, 1200);
      EXPECT_EQ(client.resource_id, c.expect_resource);
      EXPECT_EQ(client.app_id, c.app_id);
      EXPECT_EQ(client.end_window_size, 1200u);
      EXPECT_FALSE(client.managed);
    } catch (const OvError& e) {
      EXPECT_TRUE(c.expect_resource.empty()) << c.app_id;
      EXPECT_STREQ(e.what(), "openspeech App ID + Access Token required for Doubao ASR");
    }
  }
}

// Compares the text itself, so the key order counts too. The uid takes the first eight characters
// of the connect ID: 0123456789ab-cdef gives orvenna-01234567.
TEST(DoubaoAsrStartRequest, KeysInServiceOrder) {
  EXPECT_EQ(start_request_json("0123456789ab-cdef", 800, {}),
            R"({"user":{"uid":"orvenna-01234567"},"audio":{"format":"pcm","codec":"raw","rate":16000,"bits":16,)"
            R"("channel":1},"request":{"model_name":"bigmodel","enable_itn":true,"enable_punc":true,"enable_ddc":true,)"
            R"("enable_nonstream":true,"show_utterances":true,"end_window_size":800}})");
  // The context is a JSON document stored as a string inside the JSON request, so quotes in it are
  // escaped twice: "du" becomes \\\"du\\\". Without context the corpus key is left out, as the
  // first check shows.
  EXPECT_EQ(
      start_request_json("0123456789ab", 1200, {"Hallo \"du\"", "zwei"}),
      R"({"user":{"uid":"orvenna-01234567"},"audio":{"format":"pcm","codec":"raw","rate":16000,"bits":16,)"
      R"("channel":1},"request":{"model_name":"bigmodel","enable_itn":true,"enable_punc":true,"enable_ddc":true,)"
      R"("enable_nonstream":true,"show_utterances":true,"end_window_size":1200,"corpus":{"context":)"
      R"("{\"context_data\":[{\"text\":\"Hallo \\\"du\\\"\"},{\"text\":\"zwei\"}],\"context_type\":\"dialog_ctx\"}"}}})");
}

TEST(DoubaoAsrHelpers, SampleConversionAndPreview) {
  // Samples are clamped to -1..1, scaled by 32767 and cut toward zero: 0.5 gives 16383.5 and so
  // 16383, and -0.5 gives -16383. The lowest value is thus -32767 and not -32768. NaN becomes
  // silence.
  EXPECT_EQ(to_pcm16(1.5f), 32767);
  EXPECT_EQ(to_pcm16(-1.0f), -32767);
  EXPECT_EQ(to_pcm16(-3.0f), -32767);
  EXPECT_EQ(to_pcm16(0.5f), 16383);
  EXPECT_EQ(to_pcm16(-0.5f), -16383);
  EXPECT_EQ(to_pcm16(std::nanf("")), 0);

  EXPECT_EQ(preview("abc", 3), "abc");
  // Counts characters and not bytes: the text has 11 characters, 3 are kept and 8 reported,
  // although "é" and "ö" take two bytes each.
  EXPECT_EQ(preview("h\xC3\xA9llo w\xC3\xB6rld", 3), "h\xC3\xA9l\u2026(+8 more)");
}

TEST(DoubaoAsrEndpoint, OriginFromEnvironment) {
  ::setenv("OV_DOUBAO_SPEECH_BASE", "wss://localhost:1234/", 1);
  // The slash at the end of the base is dropped before the path is added, so the address has no
  // double slash.
  EXPECT_EQ(default_endpoint(), "wss://localhost:1234/api/v3/sauc/bigmodel_async");
  ::unsetenv("OV_DOUBAO_SPEECH_BASE");
}

// The whole exchange over TLS: headers, start request, audio framing, replies and result.
TEST_F(DoubaoAsrTest, SessionFramesAudioAndReturnsTrimmedTextWithLanguage) {
  struct Case {
    std::vector<std::size_t> chunk_samples;
    std::vector<std::size_t> frame_bytes;  // the last one carries the last-packet flag
  };
  // A sample takes two bytes and a full frame holds 6400, or 3200 samples. Exactly 3200 samples
  // fill one frame, and an empty one follows to carry the last flag. The third row shows that
  // frames ignore chunk borders: 7000 samples are 14000 bytes, sent as 6400 + 6400 + 1200.
  const std::vector<Case> cases = {
      {{2000}, {4000}},
      {{3200}, {6400, 0}},
      {{1000, 3000, 3000}, {6400, 6400, 1200}},
  };
  for (const auto& c : cases) {
    // A new server for each case keeps its connection at index 0.
    FakeWsServer server(TlsMode::Localhost);
    server.set_script(
        replying({ws::send_binary(reply(R"({"result":{"text":" hi there ","additions":{"language":"de"}}})", true))},
                 1 + c.frame_bytes.size()));
    std::vector<std::vector<float>> chunks;
    for (auto n : c.chunk_samples) chunks.emplace_back(n, 0.5f);
    const auto out = run(direct_client(server), chunks, {"earlier"}, "en");
    ASSERT_TRUE(out.result) << out.error;
    EXPECT_EQ(out.result->text, "hi there");
    // The language named in the reply wins over the "en" passed in.
    EXPECT_EQ(out.result->language, "de");

    // Makes sure that the start request and all the audio frames are on record before they are
    // indexed below.
    ASSERT_TRUE(server.wait_until(
        [&](const auto& cs) { return !cs.empty() && cs[0].frames.size() == 1 + c.frame_bytes.size(); }));
    const auto conn = server.connections().at(0);
    EXPECT_EQ(conn.target, kRecognitionPath);
    EXPECT_EQ(conn.headers.at("x-api-app-key"), "app-1");
    EXPECT_EQ(conn.headers.at("x-api-access-key"), "tok-1");
    EXPECT_EQ(conn.headers.at("x-api-resource-id"), kDefaultResourceId);
    const std::string connect_id = conn.headers.at("x-api-connect-id");
    EXPECT_EQ(connect_id.size(), 36u);
    // The connect ID is a UUID in text form: 36 characters, with the version digit at index 14,
    // here 4 for a random one.
    EXPECT_EQ(connect_id[14], '4');

    const auto init = parse_client_frame(conn.frames[0].data);
    EXPECT_EQ(init.type_flags, 0x10);
    EXPECT_EQ(init.ser_comp, 0x11);
    // The uid inside the request comes from the connect ID, which is new for each session, so the
    // expected text is built from the header the server saw.
    EXPECT_EQ(init.payload, start_request_json(connect_id, 1200, {"earlier"}));
    for (std::size_t i = 0; i < c.frame_bytes.size(); ++i) {
      const auto f = parse_client_frame(conn.frames[1 + i].data);
      const bool last = i + 1 == c.frame_bytes.size();
      // The audio frames differ from the start request in the upper half of this byte, and the low
      // bits set in 0x22 mark the last frame.
      EXPECT_EQ(f.type_flags, last ? 0x22 : 0x20);
      EXPECT_EQ(f.ser_comp, 0x01);
      ASSERT_EQ(f.payload.size(), c.frame_bytes[i]);
      if (!f.payload.empty()) {
        EXPECT_EQ(f.payload.substr(0, 2), std::string("\xFF\x3F", 2));  // 16383 LE
      }
    }
    EXPECT_FALSE(conn.close_code.has_value());  // the client never sends a close frame
  }
}

// One scripted conversation and what has to come out of it. A row with an error leaves text and
// language unused.
struct ReplyCase {
  std::string name;
  std::vector<ws::Step> replies;
  std::vector<std::string> partials;
  std::vector<Seg> definites;
  std::string text;  // when error is empty
  std::optional<std::string> language;
  std::string error;  // expected error text (prefix when it ends with "*")
};

// Lets the table leave out times: a None argument becomes nullopt, so seg("y") has neither start
// nor end.
Seg seg(std::string text, std::uint32_t start = None, std::uint32_t end = None) {
  return {std::move(text), start == None ? std::nullopt : std::optional(start),
          end == None ? std::nullopt : std::optional(end)};
}

// In the first case the empty text gives no partial, and the repeated "hello" is not sent twice.
// Utterances are told apart by position: the first was delivered as "hello", so its later form
// "hullo" is ignored. "wor" is held back because it is not definite, and "world" goes out since
// the reply is the last one.
std::vector<ReplyCase> reply_cases() {
  // Further rules in the rows: partials keep their blanks while definites are trimmed. If no
  // utterance was handled, the text of the last reply becomes a definite; a blank definite
  // followed by "y" rules that out. A reply that cannot be parsed changes nothing, but its last
  // flag still ends the session with the text known so far, as in "one".
  return {
      {"utterances by position, held until definite or last",
       {ws::send_binary(reply(R"({"result":{"text":"","utterances":[{"text":"hel","definite":false}]}})")),
        ws::send_binary(reply(R"({"result":{"text":"hel","utterances":[{"text":"hel","definite":false}]}})")),
        ws::send_binary(reply(
            R"({"result":{"text":"hello","utterances":[{"text":" hello ","definite":true,"start_time":0,"end_time":1200}]}})")),
        ws::send_binary(reply(R"({"result":{"text":"hello","utterances":[{"text":"hullo","definite":true},)"
                              R"({"text":"wor","definite":false}]}})")),
        ws::send_binary(reply(R"({"result":{"text":"hello world","utterances":[{"text":"hullo","definite":true},)"
                              R"({"text":"world","definite":false,"start_time":1300}]}})",
                              true))},
       {"hel", "hello", "hello world"},
       {seg("hello", 0, 1200), seg("world", 1300)},
       "hello world",
       "en",
       ""},
      {"blank definite is counted, negative start dropped, no fallback",
       {ws::send_binary(reply(R"({"result":{"text":"x","utterances":[{"text":"  ","definite":true},)"
                              R"({"text":"y","definite":true,"start_time":-5}]}})")),
        ws::send_binary(reply(R"({"result":{"text":"x y"}})", true))},
       {"x", "x y"},
       {seg("y")},
       "x y",
       "en",
       ""},
      {"fallback on last reply when no utterance was handled",
       {ws::send_binary(reply(R"({"result":{"text":"h"}})")),
        ws::send_binary(reply(R"({"result":{"text":" hi "}})", true))},
       {"h", " hi "},
       {seg("hi")},
       "hi",
       "en",
       ""},
      {"last reply without result ends normally",
       {ws::send_binary(reply(R"({"result":{"text":"abc"}})")), ws::send_binary(reply(R"({"other":1})", true))},
       {"abc"},
       {},
       "abc",
       "en",
       ""},
      {"unparsable replies are skipped; the last one still ends the session",
       {ws::send_binary(reply(R"({"result":{"text":"one"}})")),
        ws::send_binary(reply(R"({"result":{"text":"dup","text":"dup2"}})")),
        ws::send_binary(reply(R"({"result":{"text":5}})")),
        ws::send_binary(reply(R"({"result":{"utterances":[{"text":"u","definite":true,"start_time":1.5}]}})")),
        ws::send_binary(reply("{not json", true))},
       {"one"},
       {},
       "one",
       "en",
       ""},
      {"ignored messages",
       {ws::send_text("hello"), ws::send_binary(std::string("\x11\x90\x10", 3)),
        ws::send_binary(std::string{0x11, static_cast<char>(0xB0), 0x10, 0x00} + be32(2) + "{}"),
        ws::send_binary(reply(R"({"result":{"text":"ok","additions":{"language":null}}})", true))},
       {"ok"},
       {seg("ok")},
       "ok",
       "en",
       ""},
      {"close before the last reply",
       {ws::send_binary(reply(R"({"result":{"text":"a"}})")), ws::close(1000)},
       {"a"},
       {},
       "",
       std::nullopt,
       "doubao asr disconnected before final response"},
      {"server error frame",
       {ws::send_binary(error_frame(7, "error"))},
       {},
       {},
       "",
       std::nullopt,
       "doubao asr error 7: error"},
      {"malformed frame",
       {ws::send_binary(std::string{0x21, static_cast<char>(0x90), 0x10, 0x00} + be32(2) + "{}")},
       {},
       {},
       "",
       std::nullopt,
       "doubao frame: unsupported protocol version 2"},
      {"connection dropped without close", {ws::drop()}, {}, {}, "", std::nullopt, "doubao asr: ws recv: *"},
  };
}

TEST_F(DoubaoAsrTest, RepliesBecomePartialsUtterancesAndErrors) {
  for (auto& c : reply_cases()) {
    SCOPED_TRACE(c.name);
    FakeWsServer server(TlsMode::Localhost);
    server.set_script(replying(c.replies));
    // 100 samples make 200 bytes, so all the audio fits into the last frame and the script's
    // default of two client frames holds. The "en" passed here is the language expected wherever
    // the reply names none.
    const auto out = run(direct_client(server), {std::vector<float>(100, 0.1f)}, {}, "en");
    // Compared for failing rows too: what was sent before the failure stays delivered, such as the
    // "a" ahead of the early close.
    EXPECT_EQ(out.partials, c.partials);
    EXPECT_EQ(out.definites, c.definites);
    if (c.error.empty()) {
      ASSERT_TRUE(out.result) << out.error;
      EXPECT_EQ(out.result->text, c.text);
      EXPECT_EQ(out.result->language, c.language);
    } else if (c.error.back() == '*') {
      // The star is cut off and the rest must match at position 0, because the text after it comes
      // from the transport and may vary.
      EXPECT_EQ(out.error.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << out.error;
    } else {
      EXPECT_EQ(out.error, c.error);
    }
  }
}

// Replies built to take gigabytes once parsed fail like any malformed reply, and the session goes
// on to its last reply.
TEST_F(DoubaoAsrTest, HostileRepliesAreRefusedAndTheSessionGoesOn) {
  // 16 MB of brackets in a 16 KB gzip member.
  const std::string brackets(16'000'000, '[');
  const auto packed =
      net::gzip_encode(std::span(reinterpret_cast<const std::uint8_t*>(brackets.data()), brackets.size()));
  // The third header byte, 0x11, marks a gzip body where the other replies have 0x10. The flag
  // bits of 0x90 are clear, so this is not the last reply and the session has to carry on after
  // it.
  const std::string bomb = std::string{0x11, static_cast<char>(0x90), 0x11, 0x00} + be32(packed.size()) +
                           std::string(packed.begin(), packed.end());
  // Millions of empty utterances, uncompressed.
  std::string items = R"({"result":{"utterances":[{})";
  // Each item adds three bytes, about 6 MB in total, which is above the limit of 4194304 even
  // without compression.
  for (int i = 0; i < 2'000'000; ++i) items += ",{}";
  items += "]}}";
  struct Case {
    std::string frame;
    const char* why;
  };
  // The rows reach different checks: the first is measured after inflating, the second is short
  // but nested too deep, and the third is too long as sent.
  const std::vector<Case> cases = {
      {bomb, "JSON text of 16000000 bytes exceeds the limit of 4194304 bytes"},
      {reply(std::string(1000, '[')), "JSON nested deeper than 32 levels"},
      {reply(items), "exceeds the limit of 4194304 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A new log for each case, so that a match cannot come from the case before.
    diagnostics::testing::CaptureLog log;
    FakeWsServer server(TlsMode::Plain);
    server.set_script(
        replying({ws::send_binary(c.frame), ws::send_binary(reply(R"({"result":{"text":"after"}})", true))}));
    // With no audio the client still sends an empty last frame, which makes up the two frames the
    // script waits for.
    const auto out = run(direct_client(server), {});
    ASSERT_TRUE(out.result) << out.error;
    EXPECT_EQ(out.result->text, "after");
    EXPECT_TRUE(log.contains("failed to parse ServerResponse JSON"));
    EXPECT_TRUE(log.contains(c.why));
  }
}

TEST_F(DoubaoAsrTest, TranscriptAndKeyStayOutOfInfoAndWarn) {
  diagnostics::testing::CaptureLog log;
  FakeWsServer server(TlsMode::Localhost);
  // The first reply has a string where an object belongs, so it takes the path that logs a parse
  // failure with the secret text at hand. The second delivers a transcript normally.
  server.set_script(replying({ws::send_binary(reply(R"({"result":"secret a"})")),
                              ws::send_binary(reply(R"({"result":{"text":"secret words"}})", true))}));
  const auto out = run(direct_client(server), {});
  ASSERT_TRUE(out.result) << out.error;
  ASSERT_EQ(out.definites, std::vector<Seg>{seg("secret words")});
  // Shows that the failure was logged, so the loop below has the relevant line to look at.
  EXPECT_TRUE(log.contains("failed to parse ServerResponse JSON"));
  for (const auto& line : log.lines()) {
    // Checks Info and the levels that rank before it. Lines that rank after Info are left out and
    // may hold the text.
    if (line.level <= diagnostics::Level::Info) {
      EXPECT_EQ(line.message.find("secret"), std::string::npos) << line.message;
      EXPECT_EQ(line.message.find("tok-1"), std::string::npos) << line.message;
    }
  }
}

// The managed route takes the service session on file; the relay state is left at its default, so
// the session's own address is the base.
class DoubaoAsrManagedTest : public DoubaoAsrTest {
 protected:
  // The service session and the relay state outlive a test, so they are cleared on both sides:
  // before, to start from a known state, and after, to leave nothing for other suites.
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    service::testing::reset();
    relay::testing::reset();
  }
  // `token`: the credential on file, none when empty.
  void load_session(const FakeWsServer& server, const std::string& token) {
    std::string endpoint = server.url("");
    endpoint.replace(0, 3, "https");  // the session keeps the service's web address
    const auto dir = tmp.path() / "data";
    std::filesystem::create_directories(dir);
    // Without a token no file is written, but the session is still loaded with its address. That
    // separates a missing credential from a missing configuration.
    if (!token.empty()) {
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before load_session reads it.
      std::ofstream(dir / std::string(service::kSessionFileName))
          << nlohmann::json{{"endpoint", endpoint}, {"token", token}}.dump();
    }
    service::load_session(dir, endpoint);
  }
  TempDir tmp;
};

TEST_F(DoubaoAsrManagedTest, ConnectsWithTheSessionCredentialAndNoApiHeaders) {
  FakeWsServer server(TlsMode::Localhost);
  server.set_script(replying({ws::send_binary(reply(R"({"result":{"text":"m"}})", true))}));
  load_session(server, "tok-managed");
  // A default client has no app ID or token set by the test, so the credential the server sees has
  // to come from the loaded session.
  DoubaoAsrClient client;
  client.managed = true;
  client.companion = true;
  const auto out = run(client, {});
  ASSERT_TRUE(out.result) << out.error;
  EXPECT_EQ(out.result->text, "m");
  const auto conn = server.connections().at(0);
  EXPECT_EQ(conn.target, "/v1/transcribe?companion=1");
  EXPECT_EQ(conn.headers.at("authorization"), "Bearer tok-managed");
  EXPECT_EQ(conn.headers.count("x-api-app-key"), 0u);
  EXPECT_EQ(conn.headers.count("x-api-connect-id"), 0u);

  // The same server takes the second connection, which is therefore at index 1. Without companion
  // the query part disappears altogether.
  client.companion = false;
  ASSERT_TRUE(run(client, {}).result);
  EXPECT_EQ(server.connections().at(1).target, "/v1/transcribe");
}

TEST_F(DoubaoAsrManagedTest, WithoutASessionTheServiceTextsPassThroughAndNothingConnects) {
  FakeWsServer server(TlsMode::Localhost);
  DoubaoAsrClient client;
  client.managed = true;
  // The order of the two runs matters: the first needs a state in which no session was loaded, the
  // second one that has an address but no credential.
  EXPECT_EQ(run(client, {}).error, service::kNotConfigured);
  load_session(server, "");
  EXPECT_EQ(run(client, {}).error, service::kNoCredential);
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST_F(DoubaoAsrTest, RequestErrorsComeBeforeAnyConnection) {
  FakeWsServer server(TlsMode::Localhost);
  server.set_script(replying({ws::send_binary(reply(R"({"result":{"text":"ok"}})", true))}));
  struct Case {
    std::string app_id, token, resource, endpoint_path;
    std::string error_prefix;  // empty: the session succeeds
  };
  // Line breaks and 0x7F cannot go into a header value and are reported by field. A tab and a byte
  // above 0x7F such as 0xC8 are allowed, so the fourth row connects.
  const std::vector<Case> cases = {
      {"a\nb", "t", "r", "", "doubao asr: bad app id: "},
      {"a", "t\x7f", "r", "", "doubao asr: bad access token: "},
      {"a", "t", "r\r", "", "doubao asr: bad resource id: "},
      {"a\tb\xC8", "t", "r", "", ""},
      {"a", "t", "r", "http://localhost/x", "doubao asr: bad endpoint url: "},
      {"a", "t", "r", "not a url", "doubao asr: bad endpoint url: "},
  };
  std::size_t expected_connections = 0;
  for (const auto& c : cases) {
    auto client = direct_client(server);
    client.app_id = c.app_id;
    client.access_token = c.token;
    client.resource_id = c.resource;
    // The value replaces the whole endpoint and not just its path; an empty one keeps the fake
    // server's address.
    if (!c.endpoint_path.empty()) client.endpoint = c.endpoint_path;
    const auto out = run(client, {});
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(out.result) << out.error;
      ++expected_connections;
    } else {
      EXPECT_EQ(out.error.rfind(c.error_prefix, 0), 0u) << out.error;
    }
    // Checked after each row, so a connection made by a row that should fail is noticed in that
    // row.
    EXPECT_EQ(server.connection_count(), expected_connections) << c.app_id;
  }
}

TEST_F(DoubaoAsrTest, RefusedUpgradeIsAConnectError) {
  FakeWsServer server(TlsMode::Localhost);
  WsScript script;
  script.upgrade = WsScript::Upgrade::Refuse;
  script.refuse_status = 401;
  server.set_script(script);
  const auto out = run(direct_client(server), {});
  // Matches the start of the text up to the status code and leaves open what follows it.
  EXPECT_EQ(out.error.rfind("doubao asr: ws connect: HTTP error: 401", 0), 0u) << out.error;
}

// Goes through the provider object, where the other tests call run_session directly, and looks at
// the queues afterwards.
TEST_F(DoubaoAsrTest, ProviderDropsSendersWhenDone) {
  FakeWsServer server(TlsMode::Localhost);
  server.set_script(replying({ws::send_binary(reply(R"({"result":{"text":"p"}})", true))}));
  DoubaoAsr asr(std::make_shared<const DoubaoAsrClient>(direct_client(server)));
  auto [atx, arx] = rt::unbounded_channel<std::vector<float>>();
  atx.close();
  auto [ptx, prx] = rt::unbounded_channel<std::string>();
  auto [dtx, drx] = rt::unbounded_channel<DefiniteSegment>();
  const auto result = rt::block_on(
      asr.transcribe(std::move(arx), std::nullopt, {}, std::optional(std::move(ptx)), std::optional(std::move(dtx))));
  EXPECT_EQ(result.text, "p");
  // Neither the caller nor the reply names a language, so none is made up.
  EXPECT_EQ(result.language, std::nullopt);
  EXPECT_EQ(prx.try_recv(), "p");
  // A closed queue tells the reader that no more partials will come. If the provider kept its
  // sender, a caller waiting for the end would hang.
  EXPECT_TRUE(prx.is_closed());
  EXPECT_TRUE(drx.try_recv().has_value());
  EXPECT_TRUE(drx.is_closed());
}

}  // namespace

namespace {

// The last reply ends only the receiving half: the session still sends its audio, and a peer that
// is gone by then fails the send.
TEST_F(DoubaoAsrTest, SendFailuresAfterAnEarlyLastReply) {
  struct Case {
    bool more_audio;  // else the audio simply ends
    std::string error_prefix;
  };
  for (const auto& c :
       std::vector<Case>{{true, "doubao asr: send audio: "}, {false, "doubao asr: send last packet: "}}) {
    FakeWsServer server(TlsMode::Plain);
    WsScript script;
    // The server waits for the start request alone, answers with its last reply and resets the
    // connection, all before any audio has been sent.
    script.steps = {ws::await_frames(1), ws::send_binary(reply(R"({"result":{"text":"early"}})", true)), ws::reset()};
    server.set_script(script);
    auto client = direct_client(server);
    auto [atx, arx] = rt::unbounded_channel<std::vector<float>>();
    auto session = spawn_for_error(run_session(std::make_shared<const DoubaoAsrClient>(client), std::move(arx),
                                               std::nullopt, {}, std::nullopt, std::nullopt));
    // Audio is held back until the server side has ended, so the send that follows meets a dead
    // connection.
    ASSERT_TRUE(server.wait_until([](const auto& cs) { return !cs.empty() && cs[0].ended; }));
    // Gives the client's socket a moment to take in the reset, as a send made before that could
    // still succeed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // 3200 samples are exactly one full frame, so it is sent at once and fails as audio. Closing
    // the queue instead makes the empty last packet the send that fails.
    if (c.more_audio)
      atx.try_send(std::vector<float>(3200, 0.1f));
    else
      atx.close();
    const std::string error = session.wait_blocking();
    EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
    // Closed only after the error is in. Done earlier, the first case might end on the last packet
    // and not on the audio.
    atx.close();
  }
}

}  // namespace

namespace {

// A failing reply ends the session at once, even while the caller's audio is still flowing.
TEST_F(DoubaoAsrTest, ReceiveFailureEndsTheSessionWhileAudioIsOpen) {
  FakeWsServer server(TlsMode::Plain);
  WsScript script;
  // Error code 0 still counts as a failure: it is the kind of frame that decides, not the number
  // in it.
  script.steps = {ws::await_frames(1), ws::send_binary(error_frame(0, "quota"))};
  server.set_script(script);
  auto [atx, arx] = rt::unbounded_channel<std::vector<float>>();
  // 200 bytes do not fill a frame and the queue stays open, so the session is left waiting for
  // more audio. It can end through the failing reply alone.
  atx.try_send(std::vector<float>(100, 0.2f));
  auto session = spawn_for_error(run_session(std::make_shared<const DoubaoAsrClient>(direct_client(server)),
                                             std::move(arx), std::nullopt, {}, std::nullopt, std::nullopt));
  EXPECT_EQ(session.wait_blocking(), "doubao asr error 0: quota");
  EXPECT_TRUE(atx.is_closed());  // the audio queue was released with the session
}

}  // namespace
