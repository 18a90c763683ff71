/*
 * Checks how redact() turns raw text into one bounded log line. Registered secrets and the matches
 * of credential, web address and speech patterns give way to a marker, line breaks become visible
 * escapes, and the result is cut at 8192 characters. Random input is also compared with a plain
 * regex version of the pattern step. Registered secrets stay in force for the tests that follow in
 * the same process, so a new test needs values that do not turn up in the input of others.
 */
#include "diagnostics/redact.hpp"

#include "settings/settings.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using diagnostics::redact;
using diagnostics::register_secret;

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(Redact, PatternsLineBreaksAndPlainText) {
  // The patterns run one after another: Bearer abc first becomes Bearer [redacted], then the
  // authorization pattern takes its own value up to the white space, which is the word Bearer,
  // giving two markers. An opening quote belongs to the kept part, so password='x y' loses only x.
  // An ampersand is no stop character, which is why x=1 goes with the key.
  const Case cases[] = {
      {"plain text is unchanged", "bridge started generation=3", "bridge started generation=3"},
      {"bearer then authorization value", "Authorization: Bearer abc", "Authorization: [redacted] [redacted]"},
      {"bearer in capitals", "BEARER tok.en-1, next", "BEARER [redacted], next"},
      {"api key runs to the first stop character", "api_key=abc&x=1", "api_key=[redacted]"},
      {"name case-insensitive and quoted value", "Api-Key: \"k1\" rest", "Api-Key: \"[redacted]\" rest"},
      {"quoted JSON key name", "{\"access_token\":\"t0k\"}", "{\"access_token\":\"[redacted]\"}"},
      {"password stops at whitespace", "password='x y'", "password='[redacted] y'"},
      {"secret stops at comma and brace", "{secret=a,b} {secret=c}", "{secret=[redacted],b} {secret=[redacted]}"},
      {"query of a web address", "GET https://api.example.com/v1/x?a=b&key=z tail",
       "GET https://api.example.com/v1/x?[redacted] tail"},
      {"address without query stays", "see http://example.com/path now", "see http://example.com/path now"},
      {"speech in a JSON member", "{\"text\": \"hello\",\"n\":1}", "{\"text\": [redacted],\"n\":1}"},
      {"escaped quotes inside the value", R"({"transcript":"say \"hi\" now","id":2})",
       R"({"transcript":[redacted],"id":2})"},
      {"other JSON members stay", R"({"name":"Ann","translated_text":"x"})",
       R"({"name":"Ann","translated_text":[redacted]})"},
      {"line breaks escaped", "a\nb\r\nc", "a\\nb\\r\\nc"},
      {"line break inside speech value", "{\"content\":\"x\ny\"}", "{\"content\":[redacted]}"},
      {"unicode white space ends a credential", "Bearer abc\xC2\xA0tail", "Bearer [redacted]\xC2\xA0tail"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.input), c.expected) << c.name;
}

// The patterns replaced the plain way, by asking the engine for group 1: the oracle for the
// redaction's own search of where group 1 ends.
std::string reference_patterns(std::string text) {
// RE2's own \s covers ASCII white space only, so the Unicode kinds are spelled out here and pasted
// into the character classes below.
#define WS "\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"
  // Static, so the patterns compile once for the 20000 comparisons. Their order here is the order
  // of application, and it matters because each works on the output of the one before.
  static const RE2 patterns[] = {
      RE2("(?i)(bearer[" WS "]+)[^" WS ",;\"']+"),
      RE2("(?i)((?:api[_-]?key|access[_-]?token|authorization|secret|password)[\"']?[" WS "]*[:=][" WS "]*[\"']?)[^" WS
          ",;\"'}]+"),
      RE2("(?i)(https?://[^" WS "?\"'<>]+\\?)[^" WS "\"'<>]+"),
      RE2("(?i)(\"(?:text|transcript|content|prompt|source_text|translated_text)\"[" WS "]*:[" WS
          "]*)\"(?:\\\\.|[^\"\\\\])*\""),
  };
#undef WS
  for (const auto& re : patterns) RE2::GlobalReplace(&text, re, "\\1[redacted]");
  std::string out;
  // Escaping comes after the patterns because a real line break is white space that ends a
  // credential. Escaped earlier, it would be ordinary text, and the words after it would be
  // swallowed with the credential.
  for (char c : text) out += c == '\n' ? std::string("\\n") : c == '\r' ? std::string("\\r") : std::string(1, c);
  return out;
}

TEST(Redact, PatternsAgreeWithPlainGroupReplacement) {
  const std::string tokens[] = {"bearer",
                                "Bearer",
                                "BEARER",
                                "api_key",
                                "Api-Key",
                                "APIKEY",
                                "access-token",
                                "Authorization",
                                "secret",
                                "pa\u017Fsword" /* long s folds to s */,
                                "api_\u212Aey" /* Kelvin sign folds to k */,
                                "\"",
                                "'",
                                ":",
                                "=",
                                " ",
                                "\t",
                                "\n",
                                "\r",
                                "\u00A0",
                                "\u3000",
                                "\u2028",
                                ",",
                                ";",
                                "{",
                                "}",
                                "?",
                                "http://",
                                "HTTPS://",
                                "h.example/p",
                                "<",
                                ">",
                                "\\",
                                "\"text\"",
                                "\"Transcript\"",
                                "\"content\"",
                                "\"source_text\"",
                                "x",
                                "val",
                                "\u4E2D",
                                "\xFF",
                                "\xE4\xB8",
                                "a=b"};
  std::mt19937 rng(20261217);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(tokens) - 1);
  std::uniform_int_distribution<int> count(1, 14);
  for (int n = 0; n < 20000; ++n) {
    std::string input;
    // The count is drawn once per input. At most 14 tokens of up to 13 bytes keep the input within
    // 182, far from the cap, which the reference does not model. It knows no registered secrets
    // either, so the tokens must not be able to form one.
    for (int k = count(rng); k > 0; --k) input += tokens[pick(rng)];
    ASSERT_EQ(redact(input), reference_patterns(input)) << "input: " << input;
  }
}

TEST(Redact, RegisteredSecrets) {
  register_secret("sk-inline-7Q2W");
  register_secret("");  // never registered: it would match between every two characters
  register_secret("ord-abc");
  register_secret("ord-abcdef");
  register_secret("sk-inline-7Q2W");  // a second registration changes nothing

  // Registration order decides overlaps: ord-abc is replaced first and leaves def, so ord-abcdef
  // finds nothing to match. In the api_key case the pattern can take [redacted] itself as the
  // value, which writes the same marker again.
  const Case cases[] = {
      {"key inside a longer line", "connect failed (key=sk-inline-7Q2W!)", "connect failed (key=[redacted]!)"},
      {"every occurrence", "sk-inline-7Q2Wsk-inline-7Q2W x", "[redacted][redacted] x"},
      {"case-sensitive", "SK-INLINE-7Q2W", "SK-INLINE-7Q2W"},
      {"registration order wins", "ord-abcdef", "[redacted]def"},
      {"empty secret not registered", "abc", "abc"},
      {"secrets before patterns", "api_key=sk-inline-7Q2W", "api_key=[redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.input), c.expected) << c.name;
}

TEST(Redact, SettingsCredentialsStayRegistered) {
  settings::Settings first;
  first.openai_api_key = "rs-abc";
  first.gemini_api_key = "rs-abcdef";
  first.ark_api_key = "";
  first.openspeech_access_token = " rs-spaced ";
  first.soniox_api_key = "rs-soniox";
  diagnostics::register_settings(first);
  settings::Settings second;  // the user replaced the OpenAI key
  second.openai_api_key = "rs-new";
  // Adds to the registered secrets instead of replacing them, so rs-abc is still redacted in a
  // message that turns up after rs-new has taken its place.
  diagnostics::register_settings(second);

  // The access token was registered with its spaces, so a:rs-spaced:b does not match, and the
  // match between the bars takes both spaces with it.
  const Case cases[] = {
      {"earlier field registered first", "rs-abcdef", "[redacted]def"},
      {"replaced key still redacted", "old rs-abc, new rs-new", "old [redacted], new [redacted]"},
      {"taken untrimmed", "a:rs-spaced:b| rs-spaced |", "a:rs-spaced:b|[redacted]|"},
      {"last field", "rs-soniox", "[redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.input), c.expected) << c.name;
}

TEST(Redact, CapCountsCharactersNotBytes) {
  const std::string marker = "\xE2\x80\xA6[truncated]";
  const std::string han = "\xE4\xB8\xAD";  // one character, three bytes
  std::string han_8192;
  for (int i = 0; i < 8192; ++i) han_8192 += han;

  // The marker comes on top of the 8192 characters kept. In the last case 8191 letters and a line
  // break make 8193 characters once the break is written as two, so the cut falls between the
  // backslash and the n.
  const Case cases[] = {
      {"exactly 8192 stays", std::string(8192, 'a'), std::string(8192, 'a')},
      {"8193 is cut", std::string(8193, 'a'), std::string(8192, 'a') + marker},
      {"8192 CJK characters stay whole", han_8192, han_8192},
      {"8193 CJK characters cut on a character boundary", han_8192 + han, han_8192 + marker},
      {"escapes count after expansion", std::string(8191, 'a') + "\n", std::string(8191, 'a') + "\\" + marker},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.input), c.expected) << c.name;
}

TEST(Redact, InvalidUtf8IsNeverSplitOrLost) {
  // A stray byte counts as one character; the cut never lands inside a valid sequence.
  std::string text = "\xFF" + std::string(8190, 'b') + "\xE4\xB8\xAD" + "tail";
  // The stray byte, 8190 letters and one three-byte character count as 1 + 8190 + 1 = 8192, so
  // that character is the last one kept and tail is cut.
  const std::string out = redact(text);
  EXPECT_EQ(out, "\xFF" + std::string(8190, 'b') + "\xE4\xB8\xAD" + "\xE2\x80\xA6[truncated]");
}

TEST(Redact, ConcurrentRegistrationAndRedaction) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        // The # closes off the number. Without it race-secret-0-1 would match inside
        // race-secret-0-10 and leave [redacted]0.
        register_secret("race-secret-" + std::to_string(t) + "-" + std::to_string(i) + "#");
        const std::string line = "x race-secret-" + std::to_string(t) + "-" + std::to_string(i) + "# y";
        // Each thread looks for its own secret at once, so a registration has to be in force by
        // the time register_secret() returns, whatever the other threads are adding.
        EXPECT_EQ(redact(line), "x [redacted] y");
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
