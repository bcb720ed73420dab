#include "common/url.h"

#include <gtest/gtest.h>

#include <span>

namespace pelk::url {
namespace {

struct Case {
  const char* input;
  const char* href;  // null: the parse fails
};

void expect_hrefs(std::span<const Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = parse(c.input);
    if (!c.href) {
      EXPECT_FALSE(r.ok()) << r->href;
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->href, c.href);
  }
}

TEST(Url, ParsesAndNormalisesLikeTheStandard) {
  const Case cases[] = {
      {"https://example.com", "https://example.com/"},
      {"HTTPS://EXAMPLE.COM", "https://example.com/"},
      {"  https://example.com/a b?c d#e f\n", "https://example.com/a%20b?c%20d#e%20f"},
      {"https://exa\tmple.com/", "https://example.com/"},
      {"https://example.com:443/x", "https://example.com/x"},
      {"http://example.com:80", "http://example.com/"},
      {"https://example.com:8443", "https://example.com:8443/"},
      {"https://example.com:/", "https://example.com/"},
      {"https:example.com", "https://example.com/"},
      {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
      {"https://example.com/a/./b/../c", "https://example.com/a/c"},
      {"https://example.com/a/b/..", "https://example.com/a/"},
      {"https://example.com/%2e%2E/x/.", "https://example.com/x/"},
      {"https://user:pa ss@example.com/", "https://user:pa%20ss@example.com/"},
      {"https://:secret@example.com/", "https://:secret@example.com/"},
      {"https://a@b@example.com/", "https://a%40b@example.com/"},
      {"https://EXAMPLE.com%2Ecom/", "https://example.com.com/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0x7f.0.0.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://[0:0:0:0:0:0:0:1]:3000/", "http://[::1]:3000/"},
      {"http://[2001:db8::1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"https://bücher.example/", "https://xn--bcher-kva.example/"},
      {"https://example.com/?q='x'", "https://example.com/?q=%27x%27"},
      {"pelk-app://localhost/index.html", "pelk-app://localhost/index.html"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"file:///tmp/x", "file:///tmp/x"},
      {"", nullptr},
      {"example.com/path", nullptr},
      {"//example.com/", nullptr},
      {"1https://example.com", nullptr},
      {"https://", nullptr},
      {"https://user@/", nullptr},
      {"https://example.com:65536/", nullptr},
      {"https://example.com:12ab/", nullptr},
      {"https://exa mple.com/", nullptr},
      {"https://exa%20mple.com/", nullptr},
      {"http://256.0.0.1/", nullptr},
      {"http://1.2.3.4.5/", nullptr},
      {"http://[::1/", nullptr},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
  };
  expect_hrefs(cases);
}

// Hosts go through UTS #46 as the URL Standard asks: mapping (ignored characters, case
// folding, width), non-transitional processing, the joiner and bidi rules.
TEST(Url, MapsInternationalHostsAfterUts46) {
  const Case cases[] = {
      {"https://ex\u00ADample.test/", "https://example.test/"},                 // soft hyphen is ignored
      {"https://\uFF27\uFF4F.test/", "https://go.test/"},                      // full-width letters
      {"https://B\u00DCCHER.example/", "https://xn--bcher-kva.example/"},       // upper-case Ü
      {"https://\u00C4\u00D6\u00DC.test/", "https://xn--4ca0bs.test/"},      // ÄÖÜ
      {"https://fa\u00DF.de/", "https://xn--fa-hia.de/"},                      // ß kept (non-transitional)
      {"https://example\u3002test/", "https://example.test/"},                 // ideographic full stop
      {"https://%C3%BC.test/", "https://xn--tda.test/"},                        // percent-encoded ü
      {"https://\u0915\u094D\u200D\u0937.test/", "https://xn--11b2ezcw70k.test/"},  // ZWJ after a virama
      {"https://-x-.test/", "https://-x-.test/"},                               // CheckHyphens off
      {"https://a\u200Db.test/", nullptr},                                     // ZWJ without its context
      {"https://a\u200Cb.test/", nullptr},                                     // ZWNJ without its context
      {"https://a\u05D0.test/", nullptr},                                      // bidi rule
      {"https://\u00AD/", nullptr},                                            // nothing left
      {"https://xn--ls8h\u00E9.test/", nullptr},                               // "xn--" label with non-ASCII
      {"https://%FF.test/", nullptr},                                           // not UTF-8
  };
  expect_hrefs(cases);
}

// Each component's percent-encode set, with every printable ASCII byte but the
// component's own delimiters; "\\" separates path segments only in special schemes.
TEST(Url, PercentEncodesEachComponentWithItsOwnSet) {
  const Case cases[] = {
      {"wss://host/ !\"$%&'()*+,-./:;<=>@[\\]^_`{|}~",
       "wss://host/%20!%22$%&'()*+,-./:;%3C=%3E@[/]%5E_%60%7B|%7D~"},
      {"foo://host/ !\"$%&'()*+,-./:;<=>@[\\]^_`{|}~",
       "foo://host/%20!%22$%&'()*+,-./:;%3C=%3E@[\\]%5E_%60%7B|%7D~"},
      {"https://example.com/a^b", "https://example.com/a%5Eb"},
      {"https://host/? !\"$%&'()*+,-./:;<=>?@[\\]^_`{|}~",
       "https://host/?%20!%22$%&%27()*+,-./:;%3C=%3E?@[\\]^_`{|}~"},
      {"foo://host/? !\"$%&'()*+,-./:;<=>?@[\\]^_`{|}~",
       "foo://host/?%20!%22$%&'()*+,-./:;%3C=%3E?@[\\]^_`{|}~"},
      {"https://host/# !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~",
       "https://host/#%20!%22#$%&'()*+,-./:;%3C=%3E?@[\\]^_%60{|}~"},
      {"https:// !\"$%&'()*+,-.;<=>[]^_`{|}~:x@host/",
       "https://%20!%22$%&'()*+,-.%3B%3C%3D%3E%5B%5D%5E_%60%7B%7C%7D~:x@host/"},
      {"mailto:a^b`c{d}", "mailto:a^b`c{d}"},  // opaque paths encode only C0 controls and above "~"
  };
  expect_hrefs(cases);
}

TEST(Url, ExposesTheOriginParts) {
  auto r = parse("https://User:Pw@LocalHost:3443/a?b#c");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->scheme, "https");
  EXPECT_EQ(r->username, "User");
  EXPECT_EQ(r->password, "Pw");
  EXPECT_EQ(r->host, "localhost");
  EXPECT_EQ(r->port_or_default(), 3443);
  EXPECT_EQ(r->path, "/a");
  EXPECT_EQ(r->query, "b");
  EXPECT_EQ(r->fragment, "c");
  auto plain = parse("http://127.0.0.1/");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->port.has_value());
  EXPECT_EQ(plain->port_or_default(), 80);
}

}  // namespace
}  // namespace pelk::url
