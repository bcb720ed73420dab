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

struct FieldCase {
  const char* doc;
  const char* expected_error;  // empty: reads
};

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
  EXPECT_FALSE(opt_string(*doc, "s")->has_value());
  EXPECT_EQ(opt_string(*doc, "t")->value(), "x");
  EXPECT_FALSE(opt_string(*doc, "missing")->has_value());
}

TEST(JsonWriters, KeyOrderIndentationAndNoTrailingNewline) {
  OJson v;
  v["schema"] = 1;
  v["b"] = OJson::array();
  v["a"] = "x";
  EXPECT_EQ(dump_pretty(v), "{\n  \"schema\": 1,\n  \"b\": [],\n  \"a\": \"x\"\n}");
  EXPECT_EQ(dump_compact(v), R"({"schema":1,"b":[],"a":"x"})");
}

TEST(JsonWriters, InvalidUtf8IsReplaced) {
  OJson v;
  v["path"] = std::string("/tmp/a\xff" "b");
  EXPECT_EQ(dump_compact(v), "{\"path\":\"/tmp/a\xEF\xBF\xBD" "b\"}");
}

}  // namespace
}  // namespace pelk::json
