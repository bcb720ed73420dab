/*
 * Captures standard error around each call and compares the exact bytes, so a missing, doubled or
 * unconverted line end fails.
 */
#include "common/stderr_line.h"

#include <gtest/gtest.h>

namespace pelk {
namespace {

TEST(StderrLine, EveryTextBecomesOneLine) {
  struct Case {
    std::string_view text;
    // Each break character becomes its own blank, so "\r\n" gives two.
    std::string_view line;
  } cases[] = {
      {"plain", "plain\n"},
      {"", "\n"},
      {"first\nsecond", "first second\n"},
      {"crlf\r\nend\n", "crlf  end \n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    write_stderr_line(c.text);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
  }
}

}  // namespace
}  // namespace pelk
