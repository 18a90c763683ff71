/*
 * Checks the functions that turn a settings record into recognition, language model and synthesis
 * providers for two families: which credentials they refuse, which resource ids they fall back to,
 * and that building opens no connection. The builder tests start from one complete Doubao record
 * and edit the fields they are about. A refusal arrives as an OvError, which a helper turns into
 * its text, so success and failure can be compared as plain strings.
 */
#include "commands/providers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "error/ov_error.hpp"
#include "rt/task.hpp"
#include "settings/settings.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_ws_server.hpp"

namespace {

using commands::ProviderFamily;
using namespace test_support;

// Holds all the credentials the Doubao builders ask for. The OpenAI key stays at its default, so
// the OpenAI cases set their own.
settings::Settings doubao_settings() {
  settings::Settings s;
  s.ark_api_key = "ark-key";
  s.openspeech_app_id = "app";
  s.openspeech_access_token = "token";
  return s;
}

// Gives "built" when nothing was thrown. Only OvError is caught, so an exception of another type
// still fails the test.
std::string build_error(const std::function<void()>& build) {
  try {
    build();
  } catch (const OvError& e) {
    return e.what();
  }
  return "built";
}

TEST(NonEmptyOr, TrimsOrFallsBack) {
  EXPECT_EQ(commands::non_empty_or("  res \n", "d"), "res");
  // U+3000, the ideographic space, is trimmed like a tab, which leaves nothing and selects the
  // fallback.
  EXPECT_EQ(commands::non_empty_or(" \t\u3000", "d"), "d");
  EXPECT_EQ(commands::non_empty_or("", "d"), "d");
}

// Every builder with the settings of one case; the first failing check gives its text.
TEST(ProviderBuilders, RefuseMissingOrUnsafeCredentialsInCheckOrder) {
  // The first builder that throws ends the sequence, so a case sees one error, and "built" means
  // that all three accepted the settings.
  const auto all = [](const settings::Settings& s, ProviderFamily f) {
    commands::build_asr_provider(s, f);
    commands::build_llm_provider(s, f);
    commands::build_tts_provider_with_resource(s, f, std::nullopt);
  };
  struct Case {
    const char* name;
    std::function<void(settings::Settings&)> edit;
    std::function<void(const settings::Settings&)> build;
    std::string error;
  };
  const auto openai = [&](const settings::Settings& s) { all(s, ProviderFamily::OpenAi); };
  // Blankness is checked before control characters: the Ark key "\n" is reported as empty, while
  // "ark\r" is reported as invalid. The second also shows that the key is not trimmed before that
  // check. A tab inside a key is accepted.
  const Case cases[] = {
      {"openai blank key", [](auto& s) { s.openai_api_key = " \t "; }, openai, "openai api key not configured"},
      {"openai key with blanks is used", [](auto& s) { s.openai_api_key = " sk-1 "; }, openai, "built"},
      {"openai key with a tab", [](auto& s) { s.openai_api_key = "sk\t1"; }, openai, "built"},
      {"openai key with a line break", [](auto& s) { s.openai_api_key = "sk-1\nX-Evil: 1"; }, openai,
       "openai api key is invalid: it contains a line break or control character"},
      {"openai key with DEL", [](auto& s) { s.openai_api_key = "sk-1\x7f"; }, openai,
       "openai api key is invalid: it contains a line break or control character"},
      {"asr without app id", [](auto& s) { s.openspeech_app_id = " "; },
       [](const auto& s) { commands::build_asr_provider(s, ProviderFamily::Doubao); },
       "openspeech App ID + Access Token required for Doubao ASR"},
      {"ark blank key", [](auto& s) { s.ark_api_key = "\n"; },
       [](const auto& s) { commands::build_llm_provider(s, ProviderFamily::Doubao); }, "Ark API key is empty"},
      {"ark key with a carriage return", [](auto& s) { s.ark_api_key = "ark\r"; },
       [](const auto& s) { commands::build_llm_provider(s, ProviderFamily::Doubao); },
       "Ark API key is invalid: it contains a line break or control character"},
      {"tts without token", [](auto& s) { s.openspeech_access_token = ""; },
       [](const auto& s) { commands::build_tts_provider_with_resource(s, ProviderFamily::Doubao, "r"); },
       "openspeech App ID + Access Token required for Doubao TTS"},
      {"doubao family complete", [](auto&) {}, [&](const auto& s) { all(s, ProviderFamily::Doubao); }, "built"},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh record, so no edit carries over to the next row.
    auto s = doubao_settings();
    c.edit(s);
    EXPECT_EQ(build_error([&] { c.build(s); }), c.error) << c.name;
  }
}

TEST(ProviderBuilders, DoubaoResourcesAndDefaults) {
  auto s = doubao_settings();
  // Three blanks trim to nothing, so the built-in id is used; " my.asr " below loses only its
  // outer blanks.
  s.doubao_asr_resource_id = "   ";
  EXPECT_EQ(commands::doubao_asr_client(s).resource_id, "volc.seedasr.sauc.duration");
  s.doubao_asr_resource_id = " my.asr ";
  const auto asr = commands::doubao_asr_client(s);
  EXPECT_EQ(asr.resource_id, "my.asr");
  EXPECT_EQ(asr.end_window_size, 1200u);
  EXPECT_FALSE(asr.managed);

  s.doubao_tts_resource_id = " my.tts ";
  const auto tts = commands::doubao_tts_client(s, std::nullopt);
  EXPECT_EQ(tts.resource_id, "my.tts");
  EXPECT_EQ(tts.default_voice, "zh_female_vv_uranus_bigtts");
  EXPECT_EQ(commands::doubao_tts_client(s, " \t").resource_id, "seed-tts-2.0");  // not the setting
  // An override that is not blank is kept with its blanks, whereas the setting " my.tts " above
  // was trimmed.
  EXPECT_EQ(commands::doubao_tts_client(s, " over ").resource_id, " over ");
  s.doubao_tts_resource_id = "";
  EXPECT_EQ(commands::doubao_tts_client(s, std::nullopt).resource_id, "seed-tts-2.0");
  s.openspeech_app_id = " ";
  // The token is not blank, so the blank App ID alone causes the refusal.
  s.openspeech_access_token = " tok ";
  EXPECT_EQ(build_error([&] { commands::doubao_tts_client(s, std::nullopt); }),
            "openspeech App ID + Access Token required for Doubao TTS");
}

// The builders only construct: a start that fails on a later builder has opened nothing.
TEST(ProviderBuilders, BuildingConnectsNowhere) {
  // The base addresses are pointed at these two local servers, so a connection opened by a builder
  // would show up in their counts.
  FakeHttpServer chat;
  FakeWsServer speech;
  ::setenv("OV_OPENAI_API_BASE", chat.url("/v1").c_str(), 1);
  ::setenv("OV_ARK_API_BASE", chat.url("/api/v3").c_str(), 1);
  ::setenv("OV_DOUBAO_SPEECH_BASE", speech.url("").c_str(), 1);
  auto s = doubao_settings();
  s.openai_api_key = "sk";
  for (const auto family : {ProviderFamily::Doubao, ProviderFamily::OpenAi}) {
    EXPECT_TRUE(commands::build_asr_provider(s, family));
    EXPECT_TRUE(commands::build_llm_provider(s, family));
    EXPECT_TRUE(commands::build_tts_provider_with_resource(s, family, std::nullopt));
  }
  // A connection started in the background needs a moment to arrive; without the pause the counts
  // could be read too early.
  rt::block_on(rt::sleep(std::chrono::milliseconds(50)));
  EXPECT_EQ(chat.connection_count(), 0u);
  EXPECT_EQ(speech.connection_count(), 0u);
  ::unsetenv("OV_OPENAI_API_BASE");
  ::unsetenv("OV_ARK_API_BASE");
  ::unsetenv("OV_DOUBAO_SPEECH_BASE");
}

}  // namespace
