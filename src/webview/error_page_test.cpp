/*
 * Checks the escaping on its own, then the whole page string, where a title without special
 * characters stays as it is and a reason with tags comes out as text.
 */
#include "webview/error_page.h"

#include <gtest/gtest.h>

namespace pelk::webview {
namespace {

TEST(HtmlText, EscapesWhatCouldEndTheTextAndNothingElse) {
  struct Case {
    std::string_view text;
    std::string html;
  };
  // Already escaped input is escaped again: `&amp;` becomes `&amp;amp;`, so the reader sees what
  // was passed in. The NUL case gives its length, 8, since a plain literal would stop after three
  // characters.
  const Case cases[] = {
      {"", ""},
      {"Could not connect to 127.0.0.1: Connection refused", "Could not connect to 127.0.0.1: Connection refused"},
      {"</title><script>alert(1)</script>", "&lt;/title&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a & b &amp; c", "a &amp; b &amp;amp; c"},
      {"\"quoted\" and 'single'", "&quot;quoted&quot; and &#39;single&#39;"},
      {"h\xc3\xa9llo \xe2\x80\x94 \xf0\x9f\x98\x80", "h\xc3\xa9llo \xe2\x80\x94 \xf0\x9f\x98\x80"},  // UTF-8 as it is
      {std::string_view("nul\0kept", 8), std::string("nul\0kept", 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(html_text(c.text), c.html);
  }
}

TEST(ErrorPage, TitleAndReasonAreTextInAPageOfTheWindowsColours) {
  EXPECT_EQ(error_page_html("http://127.0.0.1:3000", "<b>refused</b>"),
            "<!doctype html><meta name=\"color-scheme\" content=\"light dark\"><title>http://127.0.0.1:3000</title>"
            "<p>&lt;b&gt;refused&lt;/b&gt;</p>");
}

}  // namespace
}  // namespace pelk::webview
