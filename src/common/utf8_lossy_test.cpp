#include "common/utf8_lossy.h"

#include <gtest/gtest.h>

namespace pelk::text {
namespace {

TEST(Utf8Lossy, ReplacesIllFormedSequences) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},          // truncated three-byte sequence: one mark
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong: each byte marked
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"end\xF0\x9F", "end\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(Utf8Lossy, TrimsWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white(" \t\n boom \r\n"), "boom");
  EXPECT_EQ(trim_white("\xE3\x80\x80" "a b\xC2\xA0"), "a b");
  EXPECT_EQ(trim_white("  \n"), "");
  EXPECT_EQ(trim_white("\xFF "), "\xFF");
}

}  // namespace
}  // namespace pelk::text
