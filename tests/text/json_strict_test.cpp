/*
 * Pins down the strict JSON reader through the exact text of its failures: size and depth caps,
 * repeated keys, the wording that describes a value, and typed field reads. Two helpers turn a
 * thrown js::Error into its message and success into an empty string, so tables of cases can hold
 * accepted and refused input side by side. Options are built per test and passed to each parse.
 */
#include "text/json_strict.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace {

namespace js = text::json_strict;
using nlohmann::json;

// An expected "" therefore means the text was accepted. Only js::Error is caught, so an exception
// of another type escapes and fails the test.
std::string parse_failure(std::string_view text, const js::Options& options = {}) {
  try {
    js::parse(text, options);
  } catch (const js::Error& e) {
    return e.what();
  }
  return "";
}

// For example, nested(3) gives "[[[]]]", which is three levels deep and six bytes long.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonStrict, CapsSizeAndDepth) {
  js::Options small;
  small.limits = {.max_bytes = 8, .max_depth = 3};
  // The cap is inclusive: this text is exactly 8 bytes and passes, while one more digit makes 9
  // and fails.
  EXPECT_EQ(parse_failure(R"({"a":12})", small), "");
  EXPECT_EQ(parse_failure(R"({"a":123})", small), "JSON text of 9 bytes exceeds the limit of 8 bytes");
  EXPECT_EQ(parse_failure("[[[]]]", small), "");
  EXPECT_EQ(parse_failure("[[[[]]]]", small), "JSON nested deeper than 3 levels");
  // The next text is 12 bytes, so the size cap must rise or it would hide the depth failure. Its
  // nesting is array, object, array, object: four levels, which shows that both kinds count
  // towards the depth.
  small.limits.max_bytes = 64;
  EXPECT_EQ(parse_failure(R"([{"a":[{}]}])", small), "JSON nested deeper than 3 levels");

  // The default depth cap holds against a text far deeper than any record.
  EXPECT_EQ(parse_failure(nested(128)), "");
  EXPECT_EQ(parse_failure(nested(129)), "JSON nested deeper than 128 levels");
  // This text is 200000 bytes long, yet the failure reported is still the depth.
  EXPECT_EQ(parse_failure(nested(100000)), "JSON nested deeper than 128 levels");
}

TEST(JsonStrict, RefusesRepeatedKeysWhereAsked) {
  struct Case {
    const char* text;
    const char* failure;
  };
  const Case every[] = {
      {R"({"a":1,"b":2})", ""},
      {R"({"a":1,"a":1})", "duplicate field `a`"},
      {R"({"x":[{"a":1},{"a":2}]})", ""},                               // the same key in sibling objects
      {R"({"x":[{"a":1,"b":{"a":2},"a":3}]})", "duplicate field `a`"},  // after a nested object closes
      {R"({"a":{"a":1}})", ""},
  };
  for (const auto& c : every) EXPECT_EQ(parse_failure(c.text), c.failure) << c.text;
  // A syntax error before the repeat is complete is reported as the parser words it.
  EXPECT_EQ(parse_failure(R"({"a":1,"a)").rfind("[json.exception.parse_error.101]", 0), 0u);

  // Only the records are strict; the map under "extra" keeps the last of its repeats.
  js::Options records;
  // The key replaces the braces, so a repeated "a" is reported as: duplicate key "a".
  records.duplicate_text = "duplicate key \"{}\"";
  // The path names the object that holds the key, not the key itself: it is empty at the root, and
  // an array step is written "[]". A record in the list has the path items, [], so its keys must
  // be unique. Its "extra" map adds a third step and "m" has just one, so both may repeat keys.
  records.unique = [](std::span<const std::string> path, std::string_view) {
    return path.empty() || (path.size() == 2 && path[0] == "items" && path[1] == "[]");
  };
  EXPECT_EQ(parse_failure(R"({"items":[{"a":1,"a":2}]})", records), "duplicate key \"a\"");
  EXPECT_EQ(parse_failure(R"({"items":[],"items":[]})", records), "duplicate key \"items\"");
  EXPECT_EQ(parse_failure(R"({"items":[{"extra":{"k":1,"k":2}}]})", records), "");
  EXPECT_EQ(js::parse(R"({"m":{"k":1,"k":2}})", records)["m"]["k"], 2);

  js::Options lax;
  // With no predicate, repeats are accepted at the root too.
  lax.unique = nullptr;
  EXPECT_EQ(parse_failure(R"({"a":1,"a":2})", lax), "");
}

TEST(JsonStrict, KeepsKeyOrderWhenAsked) {
  // The default json type sorts its keys and would dump "a" first.
  const auto doc = js::parse_ordered(R"({"b":1,"a":2})");
  EXPECT_EQ(doc.dump(), R"({"b":1,"a":2})");
}

// The counterpart of parse_failure for typed reads. The value read is dropped, and just the
// failure text counts.
template <class F>
std::string failure_of(F&& read) {
  try {
    read();
  } catch (const js::Error& e) {
    return e.what();
  }
  return "";
}

TEST(JsonStrict, DescribesValuesAsTheReportsDo) {
  struct Case {
    const char* text;
    const char* plain;
    const char* terse;  // null as "unit value", strings without content
  };
  // The rows cover the edges of number printing: 18446744073709551615 is the largest unsigned
  // 64-bit value and must not turn into a float, and 3.0 keeps its fraction so that it can't be
  // taken for an integer. String content is shown escaped again, as in JSON.
  const Case cases[] = {
      {"null", "null", "unit value"},
      {"true", "boolean `true`", "boolean `true`"},
      {"7", "integer `7`", "integer `7`"},
      {"-7", "integer `-7`", "integer `-7`"},
      {"18446744073709551615", "integer `18446744073709551615`", "integer `18446744073709551615`"},
      {"2.5", "floating point `2.5`", "floating point `2.5`"},
      {"3.0", "floating point `3.0`", "floating point `3.0`"},
      {"1.5e300", "floating point `1.5e300`", "floating point `1.5e300`"},
      {"1e-7", "floating point `1e-7`", "floating point `1e-7`"},
      {R"("a\"b\n")", R"(string "a\"b\n")", "string"},
      {"[1]", "sequence", "sequence"},
      {"{}", "map", "map"},
  };
  const js::Style terse{.null_text = "unit value", .string_content = false};
  for (const auto& c : cases) {
    const auto v = json::parse(c.text);
    EXPECT_EQ(js::describe(v), c.plain) << c.text;
    EXPECT_EQ(js::describe(v, terse), c.terse) << c.text;
    // The same wording must come from the ordered document type.
    EXPECT_EQ(js::describe(nlohmann::ordered_json::parse(c.text)), c.plain) << c.text;
  }
}

TEST(JsonStrict, TypedReads) {
  // The value of "big" is 2^32, one past the unsigned 32-bit range, so it can't fit an i32.
  const auto doc = json::parse(R"({"s":"x","b":false,"n":5,"neg":-1,"big":4294967296,"f":1.0,"nil":null,
                                   "list":[],"obj":{}})");
  EXPECT_EQ(js::read_string(doc["s"]), "x");
  EXPECT_FALSE(js::read_bool(doc["b"]));
  EXPECT_EQ(js::read_u64(doc["n"]), 5u);
  EXPECT_EQ(js::read_i32(doc["neg"]), -1);
  EXPECT_TRUE(js::read_array(doc["list"]).empty());
  EXPECT_TRUE(js::read_object(doc["obj"], "struct X").empty());
  // An optional field treats null and absent alike, while a required field that is null still
  // counts as present. Comparing addresses shows that the result points into the document and
  // isn't a copy.
  EXPECT_EQ(js::optional_field(doc, "nil"), nullptr);
  EXPECT_EQ(js::optional_field(doc, "absent"), nullptr);
  EXPECT_EQ(js::optional_field(doc, "s"), &doc["s"]);
  EXPECT_EQ(&js::required_field(doc, "nil"), &doc["nil"]);

  struct Case {
    std::function<void()> read;
    const char* failure;
  };
  // "invalid type" reports the wrong kind of JSON value, "invalid value" an integer outside the
  // target's range. A float is of the wrong kind even when whole, as 1.0 shows for u64.
  const Case failures[] = {
      {[&] { js::read_string(doc["n"]); }, "invalid type: integer `5`, expected a string"},
      {[&] { js::read_bool(doc["s"]); }, "invalid type: string \"x\", expected a boolean"},
      {[&] { js::read_u64(doc["neg"]); }, "invalid value: integer `-1`, expected u64"},
      {[&] { js::read_u64(doc["f"]); }, "invalid type: floating point `1.0`, expected u64"},
      {[&] { js::read_i32(doc["big"]); }, "invalid value: integer `4294967296`, expected i32"},
      {[&] { js::read_i32(doc["nil"]); }, "invalid type: null, expected i32"},
      {[&] { js::read_array(doc["obj"]); }, "invalid type: map, expected a sequence"},
      {[&] { js::read_object(doc["list"], "struct Reply"); }, "invalid type: sequence, expected struct Reply"},
      {[&] { js::required_field(doc, "absent"); }, "missing field `absent`"},
  };
  for (const auto& c : failures) EXPECT_EQ(failure_of(c.read), c.failure);
}

}  // namespace
