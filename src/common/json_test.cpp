/*
 * Pins down the exact behaviour and error texts of the strict JSON reader and the two writers. The
 * parsing tests cover repeated keys, syntax errors and the nesting cap, the field tests parse a
 * small document and then read from it, and the writer tests compare whole output strings. Most
 * expected messages are spelled out in full, so rewording an error in json.cpp means changing them
 * here.
 */
#include "common/json.h"

#include <gtest/gtest.h>

namespace pelk::json {
namespace {

TEST(StrictJson, DuplicateKeyFailsAtAnyDepth) {
  EXPECT_EQ(parse_strict(R"({"a":1,"a":2})").error().text, "duplicate field `a`");
  EXPECT_EQ(parse_strict(R"({"o":{"k":1,"k":1}})").error().text, "duplicate field `k`");
  // The same key in sibling objects is fine.
  EXPECT_TRUE(parse_strict(R"([{"k":1},{"k":2}])").ok());
}

TEST(StrictJson, SyntaxErrorsReadWell) {
  auto r = parse_strict("{\"a\":");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("parse error"), std::string::npos);
  EXPECT_EQ(r.error().text.find("[json.exception"), std::string::npos);
}

// `depth` containers, each holding the next, with the innermost left empty.
std::string nested(size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(StrictJson, NestingDeeperThanTheCapIsMalformed) {
  // Written out with its number, so changing kMaxNestingDepth fails here until the cases are
  // adjusted.
  const std::string too_deep = "nesting deeper than 512 levels";
  std::string objects_513;
  // Each round adds the five characters {"a": and so one more object. The case that cuts five
  // characters from the front and one brace from the end therefore has exactly 512 objects.
  for (int i = 0; i < 513; ++i) objects_513 += R"({"a":)";
  objects_513 += "1" + std::string(513, '}');
  const struct {
    std::string text;
    std::string error;  // empty: parses
  } cases[] = {
      {nested(512), ""},
      {nested(513), too_deep},
      {objects_513.substr(5, objects_513.size() - 6), ""},  // 512 objects
      {objects_513, too_deep},
      {R"({"a":)" + nested(511) + "}", ""},
      {R"({"a":)" + nested(512) + "}", too_deep},
      // A hostile body: far deeper than any stack could copy, and not even closed.
      {std::string(131'000, '['), too_deep},
      {nested(131'000), too_deep},
  };
  for (const auto& c : cases) {
    // Shows only the first 12 characters, as some cases are over a hundred thousand bytes long.
    SCOPED_TRACE(c.text.substr(0, 12) + "... (" + std::to_string(c.text.size()) + " bytes)");
    auto r = parse_strict(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text;
      Json copy = *r;  // copies and compares are recursive: fine at the cap
      EXPECT_EQ(copy, *r);
    } else {
      // The unclosed text must report its depth and not a syntax error, because the callback stops
      // the parse at the 513th bracket, long before the input ends.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, c.error);
    }
  }
  // The cap comes from the options: 20 levels pass and the 21st is refused.
  EXPECT_EQ(parse_strict(nested(20), {.max_depth = 20}).ok(), true);
  EXPECT_EQ(parse_strict(nested(21), {.max_depth = 20}).error().text, "nesting deeper than 20 levels");
}

TEST(StrictJson, ADuplicateRuleRefusesOnlyTheKeysItNames) {
  // Two known paths: "a" in the top object, and "k" in the object under "o". The case with both
  // "x" and "o" also checks that closed containers leave the stack, since otherwise the path to
  // "k" would not be {"o"}.
  const ParseOptions known{.refuse_duplicate = refuse_repeats_of({{"a"}, {"o", "k"}})};
  const struct {
    const char* text;
    const char* error;  // null: parses
  } cases[] = {
      {R"({"x":1,"x":2})", nullptr},
      {R"({"x":{"a":1,"a":2}})", nullptr},  // "a" is known at the top only
      {R"({"o":[{"k":1,"k":2}]})", nullptr},  // inside an array: another path
      {R"({"o":{"j":1,"j":2}})", nullptr},
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"o":{"k":1,"k":2}})", "duplicate field `k`"},
      {R"({"x":[1,{"y":1,"y":2}],"o":{"k":1,"k":1}})", "duplicate field `k`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_strict(c.text, known);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << r.error().text;
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, c.error);
    }
  }
  // Unknown repeats keep the last value, as the library does.
  EXPECT_EQ(parse_strict(R"({"x":1,"x":2})", known)->at("x"), 2);
}

struct FieldCase {
  const char* doc;
  const char* expected_error;  // empty: reads
};

// 4294967295 is the largest value 32 bits hold, so the case after it is the first one out of
// range.
TEST(StrictJson, UnsignedFieldsRefuseWrongTypesAndWidths) {
  const FieldCase cases[] = {
      {R"({"n":5})", ""},
      {R"({"n":4294967295})", ""},
      {R"({"n":4294967296})", "invalid value for `n`: 4294967296 is out of range"},
      {R"({"n":-1})", "invalid value for `n`: -1 is negative, expected an unsigned integer"},
      {R"({"n":1.5})", "invalid type for `n`: expected an unsigned integer, found a floating-point number"},
      {R"({"n":"5"})", "invalid type for `n`: expected an unsigned integer, found a string"},
      {R"({"n":null})", "invalid type for `n`: expected an unsigned integer, found null"},
      {R"({})", "missing field `n`"},
  };
  for (const auto& c : cases) {
    auto doc = parse_strict(c.doc);
    // Every document here is valid JSON, so an error that follows comes from the field reader and
    // not from the parser.
    ASSERT_TRUE(doc.ok()) << c.doc;
    auto n = req_u32(*doc, "n");
    if (*c.expected_error == '\0') {
      EXPECT_TRUE(n.ok()) << c.doc;
    } else {
      ASSERT_FALSE(n.ok()) << c.doc;
      EXPECT_EQ(n.error().text, c.expected_error) << c.doc;
    }
  }
}

TEST(StrictJson, RequiredTextRefusesNullOptionalTextReadsNullAsAbsent) {
  auto doc = parse_strict(R"({"s":null,"t":"x"})");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(req_string(*doc, "s").error().text, "invalid type for `s`: expected a string, found null");
  // The arrow reaches through the Result to the optional inside it, so this expects a successful
  // read that found nothing.
  EXPECT_FALSE(opt_string(*doc, "s")->has_value());
  EXPECT_EQ(opt_string(*doc, "t")->value(), "x");
  EXPECT_FALSE(opt_string(*doc, "missing")->has_value());
}

TEST(JsonWriters, KeyOrderIndentationAndNoTrailingNewline) {
  // The keys are added out of alphabetical order, so a writer that sorted them would fail both
  // comparisons.
  OJson v;
  v["schema"] = 1;
  v["b"] = OJson::array();
  v["a"] = "x";
  EXPECT_EQ(dump_pretty(v), "{\n  \"schema\": 1,\n  \"b\": [],\n  \"a\": \"x\"\n}");
  EXPECT_EQ(dump_compact(v), R"({"schema":1,"b":[],"a":"x"})");
}

TEST(JsonWriters, InvalidUtf8IsReplaced) {
  OJson v;
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xff escape. The expected bytes EF BF BD are U+FFFD in UTF-8.
  v["path"] = std::string("/tmp/a\xff" "b");
  EXPECT_EQ(dump_compact(v), "{\"path\":\"/tmp/a\xEF\xBF\xBD" "b\"}");
}

}  // namespace
}  // namespace pelk::json
