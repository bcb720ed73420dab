/*
 * Runs tables of raw bytes through the validator and the trimmer; hex escapes spell out the
 * sequences, so the cases do not depend on the source file's encoding.
 */
#include "common/unicode_text.h"

#include <gtest/gtest.h>

namespace pelk::text {
namespace {

TEST(UnicodeText, ValidUtf8) {
  // The third case joins sequences of two, three and four bytes.
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9\xe2\x80\x80\xf0\x9f\x98\x80", true},
      {"\xff", false},
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong "/"
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(UnicodeText, TrimsUnicodeWhiteSpaceOnly) {
  // In the last case the blank goes, and the malformed byte before it stops the trimming.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"  2.0.1\t\n", "2.0.1"},
      {"\xe3\x80\x80" "2.0\xc2\xa0", "2.0"},  // ideographic space, no-break space
      {"\xe2\x80\x8b" "x", "\xe2\x80\x8b" "x"},  // zero-width space is not white space
      {"   ", ""},
      {"a b", "a b"},
      {"x\xff ", "x\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace pelk::text
