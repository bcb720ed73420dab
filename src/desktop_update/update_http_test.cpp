/*
 * Drives the updater's HTTP client against an HTTPS fixture and checks what it sends, which
 * redirects it follows and which answers it refuses. The network tests put files or rules on the
 * fixture, call http_get for a small body or download for one streamed to a sink, then compare the
 * exact error text or the requests the fixture recorded. The certificate test needs no server: it
 * forks a child per case and reads the child's environment back through a pipe.
 */
#include "desktop_update/update_http.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/https_fixture.h"

namespace pelk::desktop_update {
namespace {

using pelk::testing::ConnectProxy;
using pelk::testing::HttpsFixture;

constexpr const char kAgent[] = "pelk-desktop-updater/1.0.8";

// The sink appends each piece to body, or drops it when body is null, and returns true so the
// transfer goes on. max defaults to 1 << 20 = 1,048,576 bytes, far above the bodies used here, so
// only a test that passes its own max can hit the limit.
Status download(const std::string& url, std::string* body = nullptr, uint64_t max = 1 << 20) {
  return http_download(url, "application/octet-stream", kAgent, max,
                       [&](std::string_view bytes, std::optional<uint64_t>) {
                         if (body) body->append(bytes);
                         return true;
                       });
}

// The updater never goes through the user's proxy: its requests reach the server directly
// while a proxy is set in the environment, with its own user agent and Accept header.
TEST(UpdateHttp, GoesStraightToTheServerWhateverProxyIsSet) {
  HttpsFixture https;
  https.put("latest.json", R"({"version":"1.0.9"})");
  https.put("pkg.deb", "package bytes");
  // Has to exist before the first request; its empty connects list further down is what proves
  // that neither request went through it.
  ConnectProxy proxy;
  auto check = http_get(https.url("/latest.json"), "application/json", kAgent, 1024);
  ASSERT_TRUE(check) << check.error().text;
  EXPECT_EQ(check->status, 200);
  EXPECT_EQ(check->body, R"({"version":"1.0.9"})");
  std::string package;
  Status fetched = download(https.url("/pkg.deb"), &package);
  ASSERT_TRUE(fetched) << fetched.error().text;
  EXPECT_EQ(package, "package bytes");
  EXPECT_TRUE(proxy.connects().empty());
  // Index 0 is the check and index 1 the package, in the order of the calls above, so each Accept
  // value is matched with the call that sent it.
  auto requests = https.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["accept"], "application/json");
  EXPECT_EQ(requests[1]["accept"], "application/octet-stream");
  for (auto& r : requests) EXPECT_EQ(r["headers"]["User-Agent"], kAgent);
}

TEST(UpdateHttp, FollowsOnlyHttpsRedirectsAndAtMostTen) {
  HttpsFixture https;
  https.put("pkg.deb", "package bytes");
  // The base address without its scheme, so that /to-http can point at the same server over plain
  // http and the scheme is the only reason left to refuse it.
  const std::string host = https.base_url().substr(std::string("https://").size());
  https.set_rules(R"({"/moved": {"redirect": "{base}/pkg.deb", "status": 301},
                      "/to-http": {"redirect": "http://)" + host + R"(/pkg.deb"},
                      "/loop": {"redirect": "/loop"}})");
  std::string package;
  ASSERT_TRUE(download(https.url("/moved"), &package));
  EXPECT_EQ(package, "package bytes");

  Status plain = download(https.url("/to-http"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text, "the update server redirected to an address that is not https");

  // Drops the requests of the two downloads above, so that the count below covers the loop alone.
  https.clear_requests();
  Status looping = download(https.url("/loop"));
  ASSERT_FALSE(looping);
  EXPECT_EQ(looping.error().text, "the update server redirected more than 10 times");
  EXPECT_EQ(https.requests().size(), 11u);  // the first address and ten redirects
}

TEST(UpdateHttp, AnswersOutsideTheLimitsFail) {
  HttpsFixture https;
  https.put("pkg.deb", std::string(100, 'p'));
  https.put("latest.json", std::string(100, 'j'));
  https.set_rules(R"({"/missing.deb": {"status": 404}})");
  struct Case {
    const char* name;
    Status status;
    const char* error;
  };
  auto big_check = http_get(https.url("/latest.json"), "application/json", kAgent, 99);
  // The downloads run while the table is being built; the loop only inspects finished results.
  // http_get answers a body rather than a Status, so its error is copied into one to share the
  // table.
  const Case cases[] = {
      {"check body over its limit", big_check ? Status() : Status(big_check.error()), "the update response is too large"},
      {"package over its limit", download(https.url("/pkg.deb"), nullptr, 99), "the update package is too large"},
      {"package missing", download(https.url("/missing.deb")), "the update download answered status 404"},
      {"download stopped by its sink",
       http_download(https.url("/pkg.deb"), "application/octet-stream", kAgent, 1000,
                     [](std::string_view, std::optional<uint64_t>) { return false; }),
       "the update download was stopped"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.status) << c.name;
    EXPECT_EQ(c.status.error().text, c.error) << c.name;
  }
  // At the limit is within it.
  EXPECT_TRUE(download(https.url("/pkg.deb"), nullptr, 100));
}

// The certificate variables: Debian's store where unset, the user's own value where set.
// Each case runs in a child of its own, as start-up runs it with one thread: setting the
// environment here, beside whatever threads other tests left, is the very race it avoids.
TEST(UpdateHttp, CertificateVariablesGetDebiansStoreWhereUnset) {
  struct Case {
    std::optional<std::string> file, dir;  // before
    std::string want;                      // after: "file|dir"
  };
  // The two variables are filled in independently: in the second row the user's file stays and
  // only the directory gets the default, and the third row is the reverse.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "/etc/ssl/certs/ca-certificates.crt|/etc/ssl/certs"},
      {"/own/ca.pem", std::nullopt, "/own/ca.pem|/etc/ssl/certs"},
      {std::nullopt, "/own/certs", "/etc/ssl/certs/ca-certificates.crt|/own/certs"},
      {"", "", "|"},
  };
  for (const auto& c : cases) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(out[0]);
      // A case without a value has to unset the variable, because the child inherits whatever the
      // test process was started with.
      c.file ? ::setenv("SSL_CERT_FILE", c.file->c_str(), 1) : ::unsetenv("SSL_CERT_FILE");
      c.dir ? ::setenv("SSL_CERT_DIR", c.dir->c_str(), 1) : ::unsetenv("SSL_CERT_DIR");
      ensure_certificate_environment();
      const char* file = ::getenv("SSL_CERT_FILE");
      const char* dir = ::getenv("SSL_CERT_DIR");
      const std::string seen = std::string(file ? file : "(unset)") + "|" + (dir ? dir : "(unset)");
      // The exit code tells the parent whether the whole text was written. _exit keeps the child
      // from running the exit handlers and flushing the stdio buffers it copied from the test
      // process.
      const bool written = ::write(out[1], seen.data(), seen.size()) == static_cast<ssize_t>(seen.size());
      ::_exit(written ? 0 : 1);
    }
    ::close(out[1]);
    // The parent closed its own write end first, so read returns 0 once the child is gone; with
    // that end still open the loop would wait forever.
    std::string seen;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) seen.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(seen, c.want);
  }
}

}  // namespace
}  // namespace pelk::desktop_update
