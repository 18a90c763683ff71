/*
 * Runs the Ark and OpenAI chat clients against a local HTTP server and checks both directions: the
 * exact request they send, and the text or error they make of the reply. The fixture's ark() and
 * openai() point a client at the server through environment variables. Each test queues its
 * replies before the calls that use them, then reads the recorded requests or catches the
 * exception with error_of.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include <nlohmann/json.hpp>

#include "pipeline/prompts/prompts.hpp"
#include "pipeline/providers/doubao_llm.hpp"
#include "pipeline/providers/openai.hpp"
#include "rt/task.hpp"
#include "pipeline/providers/client_test_support.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_certs.hpp"

namespace {

using namespace test_support;
using namespace std::chrono_literals;
using pipeline::providers::doubao_llm::DoubaoLlm;
using pipeline::providers::doubao_llm::DoubaoLlmClient;
using pipeline::providers::openai::OpenAiClient;
using pipeline::providers::openai::OpenAiLlm;
using testing::HasSubstr;

// Reading through ordered_json keeps the keys in the order of the text, so tests can compare the
// order in which a client writes them. The default json type would sort them.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// Building the reply with dump() escapes quotes and line breaks in the content, so a test can pass
// text as it is.
std::string chat_reply(const std::string& content) {
  return nlohmann::json{{"id", "x"},
                        {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}}}
      .dump();
}

class ChatClientsTest : public testing::Test {
 protected:
  // Runs once before the first test of the suite, as the TLS server below presents a certificate
  // from the test authority.
  static void SetUpTestSuite() { trust_test_ca(); }

  // The address is set before the client is built and stays set for the whole process. ark() and
  // openai() use different variables, so one test can hold both clients against the same server.
  std::shared_ptr<DoubaoLlm> ark(FakeHttpServer& server, std::chrono::milliseconds timeout = 60s) {
    ::setenv("OV_ARK_API_BASE", server.url("/api/v3").c_str(), 1);
    return std::make_shared<DoubaoLlm>(std::make_shared<DoubaoLlmClient>("ark-key", std::nullopt, timeout));
  }
  std::shared_ptr<OpenAiLlm> openai(FakeHttpServer& server, std::chrono::milliseconds timeout = 60s) {
    ::setenv("OV_OPENAI_API_BASE", server.url("/v1").c_str(), 1);
    return std::make_shared<OpenAiLlm>(std::make_shared<OpenAiClient>("sk-test", timeout));
  }
};

TEST_F(ChatClientsTest, ArkTranslateSendsHistoryAndCleansTheReply) {
  FakeHttpServer server(TlsMode::Localhost);
  // The reply carries a think block so that the result also shows that the client passes it
  // through the cleaning step.
  server.enqueue(HttpReply::json(200, chat_reply("<think>the user wants German</think>\n\nGuten Morgen")));
  auto llm = ark(server);
  const std::vector<pipeline::provider::HistoryPair> history{{"one", "eins"}, {"two", "zwei"}};
  const auto result = rt::block_on(llm->translate("good morning", "de", "en", "a standup", history));
  EXPECT_EQ(result, "Guten Morgen");

  const auto seen = server.requests().at(0);
  EXPECT_EQ(seen.target, "/api/v3/chat/completions");
  EXPECT_EQ(seen.headers.at("authorization"), "Bearer ark-key");
  EXPECT_EQ(seen.headers.at("content-type"), "application/json");
  // Checked on the raw text because parsing would hide how the number is written. A float widened
  // to double would print as 0.20000000298…, and the comma in the pattern rules out such extra
  // digits.
  EXPECT_THAT(seen.body, HasSubstr(R"("temperature":0.2,)"));
  const auto body = nlohmann::ordered_json::parse(seen.body);
  EXPECT_EQ(keys_of(body),
            (std::vector<std::string>{"model", "temperature", "messages", "thinking", "reasoning_effort"}));
  EXPECT_EQ(body["model"], "doubao-seed-2-0-mini-260428");
  EXPECT_EQ(body["thinking"], nlohmann::ordered_json({{"type", "disabled"}}));
  EXPECT_EQ(body["reasoning_effort"], "minimal");

  const auto& messages = body["messages"];
  // One system message, two messages for each of the two history pairs and the new text: 1 + 2 * 2
  // + 1 = 6. The assertion also guards the indexing below.
  ASSERT_EQ(messages.size(), 6u);
  // Past source texts get the same instruction line in front as the new one, while past
  // translations go in unchanged.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"system", pipeline::prompts::translation_system_prompt("de", "en", "a standup")},
      {"user", "Translate into de — output only the translation, never a reply:\none"},
      {"assistant", "eins"},
      {"user", "Translate into de — output only the translation, never a reply:\ntwo"},
      {"assistant", "zwei"},
      {"user", "Translate into de — output only the translation, never a reply:\ngood morning"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(keys_of(messages[i]), (std::vector<std::string>{"role", "content"}));
    EXPECT_EQ(messages[i]["role"], expected[i].first) << i;
    EXPECT_EQ(messages[i]["content"], expected[i].second) << i;
  }
}

// Unlike translate, complete sends the user text without an instruction line. The exact key list
// also shows that the thinking settings of the Ark request are absent here.
TEST_F(ChatClientsTest, OpenAiCompleteSendsSystemAndUser) {
  FakeHttpServer server;
  server.enqueue(HttpReply::json(200, chat_reply("  an answer \n")));
  auto llm = openai(server);
  EXPECT_EQ(rt::block_on(llm->complete("be brief", "why?")), "an answer");

  const auto seen = server.requests().at(0);
  EXPECT_EQ(seen.target, "/v1/chat/completions");
  EXPECT_EQ(seen.headers.at("authorization"), "Bearer sk-test");
  EXPECT_THAT(seen.body, HasSubstr(R"("temperature":0.3,)"));
  const auto body = nlohmann::ordered_json::parse(seen.body);
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"model", "temperature", "messages"}));
  EXPECT_EQ(body["model"], "gpt-4o-mini");
  EXPECT_EQ(body["messages"], nlohmann::ordered_json::parse(
                                  R"([{"role":"system","content":"be brief"},{"role":"user","content":"why?"}])"));
}

// No reply is queued, as blank input has to return before a request is made. Unicode blanks such
// as U+3000 count as blank, and a history does not change the outcome.
TEST_F(ChatClientsTest, BlankInputSendsNothing) {
  FakeHttpServer server;
  auto a = ark(server);
  auto o = openai(server);
  EXPECT_EQ(rt::block_on(a->translate(" \n\t", "de", std::nullopt, std::nullopt, {})), "");
  EXPECT_EQ(rt::block_on(o->translate("\u3000", "de", std::nullopt, std::nullopt, {{"a", "b"}})), "");
  EXPECT_EQ(rt::block_on(a->complete("system text", "  ")), "");
  EXPECT_EQ(rt::block_on(o->complete("system text", "")), "");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ChatClientsTest, RefusalsQuoteAPreviewOfTheBody) {
  FakeHttpServer server;
  const std::string body(500, 'x');
  // The 500 byte body is cut to its first 300 bytes plus an ellipsis, which keeps a long error
  // page out of the message.
  const std::string preview = "401 Unauthorized: " + std::string(300, 'x') + "…";
  // One refusal for each of the three calls below.
  for (int i = 0; i < 3; ++i) server.enqueue(reply(401, body));
  auto a = ark(server);
  auto o = openai(server);

  auto e = error_of([&] { rt::block_on(a->translate("hi", "de", std::nullopt, std::nullopt, {})); });
  ASSERT_TRUE(e);
  // Ark refusals come under the general kind and OpenAI ones under their own, so the prefix of the
  // displayed text differs as well.
  EXPECT_EQ(e->kind(), OvError::Kind::Other);
  EXPECT_EQ(e->display(), "ark " + preview);

  e = error_of([&] { rt::block_on(o->translate("hi", "de", std::nullopt, std::nullopt, {})); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), OvError::Kind::OpenAiApi);
  EXPECT_EQ(e->display(), "openai api error: translate " + preview);

  e = error_of([&] { rt::block_on(o->complete("s", "u")); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->display(), "openai api error: complete " + preview);
}

TEST_F(ChatClientsTest, ReplyReading) {
  struct Case {
    std::string body;
    std::optional<std::string> text;  // the result, or
    std::string error;                // a piece of the HTTP error
  };
  // Empty choices and absent or null content give an empty answer, while a missing message or
  // choices field is an error. With several choices the first one counts.
  const std::vector<Case> cases{
      {R"({"choices":[]})", "", ""},
      {R"({"choices":[{"message":{"content":null}}]})", "", ""},
      {R"({"choices":[{"message":{"role":"assistant"}}],"usage":{"total_tokens":3}})", "", ""},
      {R"({"choices":[{"message":{"content":"a > b"}},{"message":{"content":"second"}}]})", "a > b", ""},
      {R"({"choices":[{"index":0}]})", std::nullopt, "missing field `message`"},
      {R"({"id":"x"})", std::nullopt, "missing field `choices`"},
      {R"({"choices":[],"choices":[]})", std::nullopt, "duplicate field `choices`"},
      {R"([1])", std::nullopt, "struct ChatResponse"},
      {R"({"choices":[3]})", std::nullopt, "struct ChatChoice"},
      {R"({"choices":[{"message":"hi"}]})", std::nullopt, "struct ChatChoiceMessage"},
      {R"({"choices":[{"message":{"content":5}}]})", std::nullopt, "invalid type"},
      {"not json", std::nullopt, "error decoding response body"},
      // Bodies built to take gigabytes once parsed are refused before that.
      {R"({"choices":)" + std::string(100'000, '['), std::nullopt, "JSON nested deeper than 64 levels"},
      {R"({"choices":[)" + std::string(5'000'000, ' ') + "]}", std::nullopt, "exceeds the limit of 4194304 bytes"},
  };
  // One server and one client serve all the cases, which makes the connection count at the end
  // meaningful: it stays at 1 even after replies that could not be decoded.
  FakeHttpServer server;
  auto llm = openai(server);
  for (const auto& c : cases) {
    server.enqueue(HttpReply::json(200, c.body));
    std::string result;
    const auto e = error_of([&] { result = rt::block_on(llm->complete("s", "u")); });
    if (c.text) {
      EXPECT_FALSE(e) << c.body << ": " << e->display();
      EXPECT_EQ(result, *c.text) << c.body;
    } else {
      // Ends the test at once when nothing was thrown, because the lines below read through the
      // optional.
      ASSERT_TRUE(e) << c.body;
      EXPECT_EQ(e->kind(), OvError::Kind::Http) << c.body;
      EXPECT_THAT(e->display(), HasSubstr(c.error)) << c.body;
    }
  }
  // The client keeps its connection between calls.
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST_F(ChatClientsTest, TransportFailuresAndTimeouts) {
  FakeHttpServer server;
  // Replies are used in the order queued: the first call meets the stall and ends by the 50 ms
  // timeout, the second meets a closed connection. Both surface as the same error kind.
  HttpReply stall;
  stall.fault = HttpReply::Fault::Stall;
  server.enqueue(stall);
  HttpReply close;
  close.fault = HttpReply::Fault::Close;
  server.enqueue(close);
  auto a = ark(server, 50ms);
  auto e = error_of([&] { rt::block_on(a->complete("s", "u")); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), OvError::Kind::Http);
  e = error_of([&] { rt::block_on(a->complete("s", "u")); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), OvError::Kind::Http);
}

// A key made of blanks is rejected in the constructor. A blank or absent model falls back to the
// default, but a model with other text is kept as given, blanks included.
TEST(DoubaoLlmClient, KeyAndModel) {
  const auto e = error_of([] { DoubaoLlmClient(" \t", "m"); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->display(), "Ark API key is empty");
  EXPECT_EQ(DoubaoLlmClient("k", "   ").model(), "doubao-seed-2-0-mini-260428");
  EXPECT_EQ(DoubaoLlmClient("k", std::nullopt).model(), "doubao-seed-2-0-mini-260428");
  EXPECT_EQ(DoubaoLlmClient("k", " my-model ").model(), " my-model ");
}

TEST(ChatPreview, CutsAtACharacterBoundary) {
  using pipeline::providers::openai_client::truncate;
  // A text of exactly 300 bytes fits and gets no ellipsis. In the last case 298 bytes plus the two
  // of "é" fill the limit exactly, so the letter stays.
  EXPECT_EQ(truncate(std::string(300, 'a')), std::string(300, 'a'));
  // "é" takes bytes 299 and 300: the cut moves back before it.
  EXPECT_EQ(truncate(std::string(299, 'a') + "é" + "tail"), std::string(299, 'a') + "…");
  EXPECT_EQ(truncate(std::string(298, 'a') + "é" + "tail"), std::string(298, 'a') + "é" + "…");
}

}  // namespace
