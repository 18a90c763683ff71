/*
 * Tests how model replies are cleaned and whether the fake recogniser, translator and speech
 * provider behave as the provider interface promises. run_fakes drives the three in turn inside
 * one task and gathers what they return in a Seen. The test then checks that record together with
 * the calls the fakes wrote down.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "pipeline/provider/provider.hpp"
#include "rt/task.hpp"
#include "support/providers/fake_providers.hpp"

namespace {

namespace provider = pipeline::provider;
using provider::sanitize_llm_output;

// A closed think block at the very start goes together with its content, while elsewhere the tags
// go and the words stay. A leading block that is not closed falls under the second rule, so
// "<think>a<think>b" gives "ab". A tag cut off before its ">" takes the rest of the text with it.
TEST(SanitizeLlmOutput, CleansChatReplies) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"leading block", "<think>weigh the options</think>\n\nBonjour", "Bonjour"},
      {"block in the middle keeps its words", "Hello <think>hmm</think> world", "Hello hmm world"},
      {"never closed", "<think>Bonjour tout le monde", "Bonjour tout le monde"},
      {"longer tag name leading", "<thinking step=1>plan</thinking>  Hola", "Hola"},
      {"closing tag with a blank", "<think>x</think >Ja", "Ja"},
      {"unterminated closing tag cuts", "  Guten Tag </think and more", "Guten Tag"},
      {"unterminated opening tag cuts", "Ciao <think", "Ciao"},
      {"blanks and line breaks", " \n\t Salut \r\n", "Salut"},
      {"unicode blanks", "\u3000\u00a0你好\u2003", "你好"},
      {"empty", "", ""},
      {"all white", " \n \u3000", ""},
      {"plain greater-than stays", "a > b", "a > b"},
      {"leading block without close keeps text for tag removal", "<think>a<think>b", "ab"},
      {"second block after the answer", "<think>r</think>Answer <think>more</think>", "Answer more"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_llm_output(c.in), c.out) << c.name;
}

// The streamed results are kept as optionals because nullopt records the end of a stream, which is
// part of what is checked.
struct Seen {
  provider::Transcript transcript;
  std::vector<std::optional<std::string>> partials;
  std::vector<std::optional<provider::DefiniteSegment>> definites;
  std::string translation;
  std::optional<provider::TtsItem> first_speech;
  bool speech_ended = false;
};

// The channels are unbounded, so the recogniser can send all its results before this task starts
// to receive them.
rt::Task<Seen> run_fakes(provider::SharedAsr asr, provider::SharedLlm llm, provider::SharedTts tts) {
  Seen seen;
  auto [audio_tx, audio_rx] = rt::unbounded_channel<std::vector<float>>();
  auto [partial_tx, partial_rx] = rt::unbounded_channel<std::string>();
  auto [definite_tx, definite_rx] = rt::unbounded_channel<provider::DefiniteSegment>();
  (void)audio_tx.try_send(std::vector<float>(160, 0.1f));
  (void)audio_tx.try_send(std::vector<float>(160, 0.2f));
  // Closing marks the end of the audio. The two chunks queued before it are still delivered, as
  // the chunk count of 2 in the test shows.
  audio_tx.close();
  // Literals are turned into strings first: the compiler mishandles them as temporaries here.
  std::optional<std::string> en = std::string("en");
  std::vector<std::string> context{std::string("earlier")};
  std::string text = "hello there", target = "fr", phrase = "salut", voice = "v";
  seen.transcript =
      co_await asr->transcribe(std::move(audio_rx), en, context, std::move(partial_tx), std::move(definite_tx));
  // The recogniser released its senders: both streams end after what was sent.
  for (int i = 0; i < 2; ++i) seen.partials.push_back(co_await partial_rx.recv());
  // One segment is scripted but two receives are made: the second must give nullopt, and it would
  // wait forever if a sender were still held.
  for (int i = 0; i < 2; ++i) seen.definites.push_back(co_await definite_rx.recv());
  seen.translation = co_await llm->translate(text, target, en, std::nullopt, {});
  auto stream = co_await tts->synthesize(phrase, voice, 1.0f);
  seen.first_speech = co_await stream.recv();
  // The fake speaks one item, so the next receive has to report the end of the stream.
  seen.speech_ended = !(co_await stream.recv());
  co_return seen;
}

TEST(FakeProviders, KeepTheInterfaceContract) {
  // The second entry is numbered 99 although two chunks are sent, and its segment is still
  // expected to arrive.
  auto asr = std::make_shared<test_support::FakeAsr>(test_support::FakeAsr::Script{
      {{1, "hello", std::nullopt}, {99, std::nullopt, provider::DefiniteSegment{"hello there", 0, 900}}},
      {"hello there", "en"},
      std::nullopt});
  auto llm = std::make_shared<test_support::FakeLlm>();
  auto tts = std::make_shared<test_support::FakeTts>();
  Seen seen = rt::block_on(run_fakes(asr, llm, tts));
  EXPECT_EQ(seen.transcript.text, "hello there");
  EXPECT_EQ(seen.partials, (std::vector<std::optional<std::string>>{"hello", std::nullopt}));
  EXPECT_EQ(seen.definites, (std::vector<std::optional<provider::DefiniteSegment>>{
                                provider::DefiniteSegment{"hello there", 0, 900}, std::nullopt}));
  EXPECT_EQ(seen.translation, "[fr] hello there");
  // Stops the test here if the item is absent or of another type, since std::get below would
  // throw.
  ASSERT_TRUE(seen.first_speech && std::holds_alternative<provider::TtsChunk>(*seen.first_speech));
  EXPECT_EQ(std::get<provider::TtsChunk>(*seen.first_speech).sample_rate, 24000u);
  EXPECT_TRUE(seen.speech_ended);
  ASSERT_EQ(asr->calls().size(), 1u);
  EXPECT_EQ(asr->calls()[0].chunks.size(), 2u);
  EXPECT_EQ(asr->calls()[0].context, std::vector<std::string>{"earlier"});
  EXPECT_EQ(llm->calls()[0].source_hint, "en");
  EXPECT_EQ(tts->calls()[0].text, "salut");
}

}  // namespace
