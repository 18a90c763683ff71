/*
 * Checks the text rules behind serving pages over HTTP, from byte ranges and content types to
 * request parsing, origin checks and the content security policy. Each test gives literal input to
 * free functions and compares the result, with no server and no shared state. Malformed input
 * matters as much as valid input: depending on the rule it is ignored, dropped or refused.
 */
#include "platform/webview/browser/http_rules.hpp"

#include <gtest/gtest.h>

namespace platform::webview::browser {
namespace {

// Both ends of a range are inclusive: the last 3 of 10 bytes are 7 to 9, and an end of 100 is cut
// to 9. A start at or past the end cannot be satisfied, while an unsupported form falls back to
// the whole file.
TEST(HttpRules, ByteRanges) {
  struct Case {
    const char* header;
    std::uint64_t size;
    RangeResult result;
    ByteRange range;
  };
  const Case cases[] = {
      {"bytes=0-3", 10, RangeResult::Partial, {0, 3}},
      {"bytes=4-", 10, RangeResult::Partial, {4, 9}},
      {"bytes=-3", 10, RangeResult::Partial, {7, 9}},
      {"bytes=-30", 10, RangeResult::Partial, {0, 9}},  // a suffix longer than the file is the whole file
      {"bytes=8-100", 10, RangeResult::Partial, {8, 9}},
      {"bytes=10-", 10, RangeResult::Unsatisfiable, {}},
      {"bytes=-0", 10, RangeResult::Unsatisfiable, {}},
      {"bytes=0-", 0, RangeResult::Unsatisfiable, {}},
      {"bytes=5-2", 10, RangeResult::Whole, {}},  // invalid: ignored, whole file
      {"bytes=0-1,4-5", 10, RangeResult::Whole, {}},
      {"items=0-1", 10, RangeResult::Whole, {}},
      {"bytes=x-1", 10, RangeResult::Whole, {}},
  };
  for (const auto& c : cases) {
    ByteRange range{};
    EXPECT_EQ(parse_range(c.header, c.size, range), c.result) << c.header;
    // The range has a meaning only for a partial result.
    if (c.result == RangeResult::Partial) {
      EXPECT_EQ(range, c.range) << c.header;
    }
  }
}

// The extension's case does not matter, and a dot in a directory name does not count.
TEST(HttpRules, ContentTypes) {
  EXPECT_EQ(content_type_for("/tmp/orvenna/a.WAV"), "audio/wav");
  EXPECT_EQ(content_type_for("voice.m4a"), "audio/mp4");
  EXPECT_EQ(content_type_for("assets/index-1.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("dir.wav/noext"), "application/octet-stream");
}

TEST(HttpRules, QueriesPathsAndCookies) {
  auto q = query_params("/ipc?label=overlay&token=a%2Bb&token=second&x");
  EXPECT_EQ(q["label"], "overlay");
  // The first of two equal names wins, and %2B becomes a plus sign.
  EXPECT_EQ(q["token"], "a+b");
  EXPECT_TRUE(query_params("/?token=%zz").empty());
  EXPECT_EQ(decoded_path("/asset/tmp/a%20b.wav?token=1"), "/asset/tmp/a b.wav");
  EXPECT_EQ(decoded_path("/asset/x%2"), std::nullopt);
  EXPECT_EQ(decoded_path("/asset/x%00.wav"), std::nullopt);
  EXPECT_EQ(cookie_value("a=1; ov_token_80=abc ;b=2", "ov_token_80"), "abc");
  // Cookie names must match in full, so a longer name with the same beginning is no match.
  EXPECT_EQ(cookie_value("ov_token_8080=abc", "ov_token_80"), std::nullopt);
}

TEST(HttpRules, OriginAndToken) {
  EXPECT_TRUE(origin_allowed(std::nullopt, "http://127.0.0.1:5"));
  EXPECT_TRUE(origin_allowed("http://127.0.0.1:5", "http://127.0.0.1:5"));
  EXPECT_FALSE(origin_allowed("http://127.0.0.1:6", "http://127.0.0.1:5"));
  // Browsers send the text "null" for an opaque origin, which differs from sending no Origin
  // header at all.
  EXPECT_FALSE(origin_allowed("null", "http://127.0.0.1:5"));
  EXPECT_TRUE(host_allowed("127.0.0.1:5", 5));
  for (const char* host : {"127.0.0.1", "127.0.0.1:55", "localhost:5", "evil.example:5", "127.0.0.1:5.evil", ""}) {
    EXPECT_FALSE(host_allowed(host, 5)) << host;
  }
  EXPECT_TRUE(same_secret("abc", "abc"));
  EXPECT_FALSE(same_secret("abc", "abd"));
  EXPECT_FALSE(same_secret("abc", "ab"));
  auto a = random_token(), b = random_token();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
}

TEST(HttpRules, PolicyGetsTheSocketOrigin) {
  EXPECT_EQ(policy_with_socket("default-src 'self'; connect-src 'self' ipc:; img-src 'self' data:", "ws://h:1"),
            "default-src 'self'; connect-src 'self' ipc: ws://h:1; img-src 'self' data:");
  // A connect-src replaces default-src for connections, so the new one must repeat the default's
  // sources before adding the socket.
  EXPECT_EQ(policy_with_socket("default-src 'self' https://x", "ws://h:1"),
            "default-src 'self' https://x; connect-src 'self' https://x ws://h:1");
}

}  // namespace
}  // namespace platform::webview::browser
