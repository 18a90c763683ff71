/*
 * Checks how the settings decide which service speaks, with which voice and resource, and which
 * service handles chat for typed text. A table feeds each combination to synthesis_choice, then to
 * build_phrase_tts and build_typed_text_providers, and compares the providers requested from the
 * fake builders, in order. The remaining tests cover a builder that refuses and services that have
 * no builders at all.
 */
#include "pipeline/orchestrator/synthesis_choice.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "error/ov_error.hpp"
#include "support/pipeline/fake_bridge_services.hpp"

namespace {

namespace orc = pipeline::orchestrator;
using settings::EngineMode;
using Family = orc::ProviderFamily;
using Build = test_support::FakeBridgeServices::Build;

struct Creds {
  // The table fills these by position, so their order must not change without it.
  std::string app_id, token, openai, ark, voice;
};

// Fields not named here keep their defaults.
settings::Settings make(EngineMode engine, const Creds& c) {
  settings::Settings s;
  s.engine = engine;
  s.openspeech_app_id = c.app_id;
  s.openspeech_access_token = c.token;
  s.openai_api_key = c.openai;
  s.ark_api_key = c.ark;
  s.doubao_voice = c.voice;
  return s;
}

constexpr const char* kDefault = "zh_female_vv_uranus_bigtts";
// These optionals are initialised at run time in order of definition, so they must stay above
// kCases, which copies them.
const std::optional<std::string> kSeed = "seed-tts-2.0";
const std::optional<std::string> kClassic = "volc.service_type.10029";

struct Case {
  const char* name;
  EngineMode engine;
  Creds creds;
  // None means that no speech can be made with these settings.
  std::optional<orc::SynthesisChoice> choice;
  std::optional<Family> chat;  // none: no typed-text providers
};

// Realtime engines choose by credentials, whatever their own brand: an app id and token together
// select Doubao, otherwise an OpenAI key selects "alloy" and the voice setting is ignored. Values
// holding only spaces count as unset. Staged engines keep to their own family even without
// credentials. A Doubao voice is trimmed, and blank or exactly "custom" gives the default. Names
// ending in "_mars_bigtts" or "_moon_bigtts" take the classic resource; plain "bigtts" does not.
const Case kCases[] = {
    {"realtime both services, blank voice",
     EngineMode::RealtimeOpenai,
     {"app", "tok", "sk", "", " "},
     orc::SynthesisChoice{kDefault, false, kSeed},
     Family::OpenAi},
    {"custom is the default voice",
     EngineMode::RealtimeDoubao,
     {"app", "tok", "", "ark", "custom"},
     orc::SynthesisChoice{kDefault, false, kSeed},
     Family::Doubao},
    {"mars voice, trimmed",
     EngineMode::RealtimeDoubao,
     {"app", "tok", "", "ark", "  zh_male_a_mars_bigtts\t"},
     orc::SynthesisChoice{"zh_male_a_mars_bigtts", false, kClassic},
     Family::Doubao},
    {"moon voice",
     EngineMode::RealtimeGemini,
     {"app", "tok", "", "ark", "x_moon_bigtts"},
     orc::SynthesisChoice{"x_moon_bigtts", false, kClassic},
     Family::Doubao},
    {"short voice",
     EngineMode::RealtimeDoubao,
     {"app", "tok", "", "ark", "bigtts"},
     orc::SynthesisChoice{"bigtts", false, kSeed},
     Family::Doubao},
    {"Custom is a voice name",
     EngineMode::RealtimeDoubao,
     {"app", "tok", "", "ark", "Custom"},
     orc::SynthesisChoice{"Custom", false, kSeed},
     Family::Doubao},
    {"only an OpenAI key",
     EngineMode::RealtimeDoubao,
     {"", "", "sk", "", "x_moon_bigtts"},
     orc::SynthesisChoice{"alloy", true, std::nullopt},
     Family::OpenAi},
    {"Doubao speech without a chat key",
     EngineMode::RealtimeOpenai,
     {"app", "tok", "", " ", ""},
     orc::SynthesisChoice{kDefault, false, kSeed},
     std::nullopt},
    {"half the Doubao credentials",
     EngineMode::RealtimeOpenai,
     {"app", "  ", "", "ark", ""},
     std::nullopt,
     std::nullopt},
    {"nothing set", EngineMode::RealtimeDoubao, {}, std::nullopt, std::nullopt},
    {"staged OpenAI over Doubao credentials",
     EngineMode::StagedOpenai,
     {"app", "tok", "", "ark", "v"},
     orc::SynthesisChoice{"alloy", true, std::nullopt},
     Family::OpenAi},
    {"staged Doubao without credentials",
     EngineMode::StagedDoubao,
     {"", "", "sk", "", ""},
     orc::SynthesisChoice{kDefault, false, kSeed},
     Family::Doubao},
};

TEST(SynthesisChoice, RouteVoiceResourceAndChatFromTheSettings) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto s = make(c.engine, c.creds);
    EXPECT_EQ(orc::synthesis_choice(s), c.choice);

    test_support::FakeBridgeServices fakes;
    const auto services = fakes.services();
    // Runs before the typed-text build, so its request comes first in the recorded list.
    const auto phrase = orc::build_phrase_tts(services, s);
    const auto typed = orc::build_typed_text_providers(services, s);
    // These two must stop the test on a mismatch, because the code below dereferences both
    // results.
    ASSERT_EQ(phrase.has_value(), c.choice.has_value());
    ASSERT_EQ(typed.has_value(), c.chat.has_value());

    // Stays empty when there is no choice: the builders must not be called at all.
    std::vector<Build> expected;
    if (c.choice) {
      const auto speech = c.choice->use_openai ? Family::OpenAi : Family::Doubao;
      EXPECT_EQ(phrase->voice, c.choice->voice);
      EXPECT_EQ(phrase->tts, fakes.tts);
      expected.push_back({"tts", speech, c.choice->resource});
      // Speech without chat gives phrases but no typed text, so only the first "tts" request is
      // expected.
      if (c.chat) {
        EXPECT_EQ(typed->voice, c.choice->voice);
        EXPECT_EQ(typed->providers.asr, fakes.asr);
        EXPECT_EQ(typed->providers.llm, fakes.llm);
        EXPECT_EQ(typed->providers.tts, fakes.tts);
        // Recognition follows the speech family and the language model follows the chat family. In
        // the first table row that means Doubao for "asr" and "tts" but OpenAi for "llm".
        expected.push_back({"asr", speech, std::nullopt});
        expected.push_back({"llm", *c.chat, std::nullopt});
        expected.push_back({"tts", speech, c.choice->resource});
      }
    }
    EXPECT_EQ(fakes.builds(), expected);
  }
}

TEST(SynthesisChoice, TheFirstBuilderErrorEndsTheBuild) {
  // A staged engine needs no credentials to get as far as the builders, so the only failure is the
  // one set below.
  const auto s = make(EngineMode::StagedDoubao, {});
  struct ErrorCase {
    const char* name;
    // A pointer to member, so one loop can set a different builder's error in each case.
    std::optional<OvError> test_support::FakeBridgeServices::*error;
    std::vector<std::string> typed_builds;
  };
  // The list ends with the builder that refused, as the fake records a request before failing.
  // Builders after it must not be reached.
  const ErrorCase cases[] = {
      {"recognition", &test_support::FakeBridgeServices::asr_error, {"asr"}},
      {"chat", &test_support::FakeBridgeServices::llm_error, {"asr", "llm"}},
      {"synthesis", &test_support::FakeBridgeServices::tts_error, {"asr", "llm", "tts"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::FakeBridgeServices fakes;
    fakes.*c.error = OvError::other(std::string(c.name) + " refused");
    const auto services = fakes.services();
    try {
      (void)orc::build_typed_text_providers(services, s);
      ADD_FAILURE() << "no error";
    } catch (const OvError& e) {
      // The builder's message has to come through unchanged.
      EXPECT_EQ(std::string(e.what()), std::string(c.name) + " refused");
    }
    std::vector<std::string> built;
    for (const auto& b : fakes.builds()) built.push_back(b.what);
    EXPECT_EQ(built, c.typed_builds);
  }

  test_support::FakeBridgeServices fakes;
  // The phrase build has a single builder, and its error must leave the call too.
  fakes.tts_error = OvError::openai_key_missing();
  const auto services = fakes.services();
  EXPECT_THROW((void)orc::build_phrase_tts(services, make(EngineMode::StagedOpenai, {})), OvError);
}

TEST(SynthesisChoice, ABuildWithoutTheBuildersSaysSo) {
  const orc::BridgeServices none;
  // An OpenAI key alone is enough for a choice, so the build goes on to the builder and finds
  // none.
  const auto s = make(EngineMode::RealtimeOpenai, {"", "", "sk", "", ""});
  try {
    (void)orc::build_phrase_tts(none, s);
    ADD_FAILURE() << "no error";
  } catch (const OvError& e) {
    EXPECT_EQ(std::string(e.what()), "speech synthesis is not available in this build");
  }
  // With no credentials there is no choice, so the result is empty and the absent builder is never
  // an issue.
  EXPECT_FALSE(orc::build_phrase_tts(none, make(EngineMode::RealtimeOpenai, {})).has_value());
}

}  // namespace
