/*
 * Runs the HTTPS client against a local fixture server and checks its policy from the outside.
 * Most tests put files or rules on the fixture, send one GET through fetch, and compare the
 * collected Fetched with what was served. Two levels of failure are kept apart throughout: an
 * error in the response itself means no usable answer came, while an error in its body field means
 * the head arrived and the transfer ended early.
 */
#include "bootstrap/http_client.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/https_fixture.h"

namespace pelk::bootstrap {
namespace {

using testing::HttpsFixture;

// What one request left behind, gathered from the callbacks and the return value.
struct Fetched {
  // Starts as an error, so a response that was never assigned cannot pass for a success.
  Result<HttpResponse> response = make_error("not run");
  std::string body;
  std::vector<size_t> blocks;
  int heads = 0;
};

// Builds a new client for each request, so a test can change the environment between two calls.
// The callbacks refer to the local result and are done when get returns, before it is handed back.
Fetched fetch(const std::string& url, std::vector<std::string> headers = {},
              std::chrono::milliseconds timeout = std::chrono::milliseconds(30'000)) {
  auto client = http_client();
  EXPECT_TRUE(client.ok());
  Fetched f;
  f.response = client->get(
      {url, std::move(headers), timeout},
      [&](const HttpResponse&) {
        ++f.heads;
        return ok_status();
      },
      [&](std::string_view block) {
        // Sizes are kept besides the joined text, since the text alone would not show how it was
        // cut.
        f.blocks.push_back(block.size());
        f.body.append(block);
        return ok_status();
      });
  return f;
}

TEST(HttpClient, GetsBodyWithOnlyTheHeadersAsked) {
  HttpsFixture https;
  https.put("m.json", "{\"a\":1}");
  auto f = fetch(https.url("/m.json"), {"Accept: application/json"});
  ASSERT_TRUE(f.response.ok()) << f.response.error().text;
  EXPECT_EQ(f.response->status, 200);
  EXPECT_TRUE(f.response->body.ok());
  EXPECT_EQ(f.body, "{\"a\":1}");
  EXPECT_EQ(f.heads, 1);
  auto reqs = https.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["accept"], "application/json");
  // Bodies are taken as sent: no content decoding is asked for, and no user agent is set.
  EXPECT_TRUE(reqs[0]["acceptEncoding"].is_null());
  EXPECT_FALSE(reqs[0]["headers"].contains("User-Agent"));
}

TEST(HttpClient, EncodedBodyIsNotDecoded) {
  HttpsFixture https;
  // The length is given because the data holds zero bytes: built from the bare literal, the string
  // would end after three of its 25 bytes.
  const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\x07\x00\x86\xa6\x10\x36\x05\x00\x00\x00", 25);
  https.put("a.gz", gz);
  https.set_rules(R"({"/a.gz": {"headers": {"Content-Encoding": "gzip"}}})");
  auto f = fetch(https.url("/a.gz"));
  ASSERT_TRUE(f.response.ok());
  // The body must equal the sent bytes even though the answer names gzip as its encoding.
  EXPECT_EQ(f.body, gz);
}

TEST(HttpClient, RangeRequestGetsPartialContent) {
  HttpsFixture https;
  https.put("a.bin", "0123456789");
  // An open range from offset 4 of ten bytes leaves the last six, "456789". The 206 counts as 2xx,
  // so the body reaches the callbacks.
  auto f = fetch(https.url("/a.bin"), {"Range: bytes=4-"});
  ASSERT_TRUE(f.response.ok());
  EXPECT_EQ(f.response->status, 206);
  EXPECT_EQ(f.response->status_line(), "206 Partial Content");
  EXPECT_EQ(f.body, "456789");
}

TEST(HttpClient, ErrorStatusComesBackWithoutBody) {
  HttpsFixture https;
  https.set_rules(R"({"/gone": {"status": 404}, "/teapot": {"status": 599}})");
  auto f = fetch(https.url("/gone"));
  ASSERT_TRUE(f.response.ok());
  EXPECT_EQ(f.response->status_line(), "404 Not Found");
  // An answer outside 2xx is still a successful call, but neither callback runs for it.
  EXPECT_EQ(f.heads, 0);
  EXPECT_TRUE(f.body.empty());
  auto g = fetch(https.url("/teapot"));
  ASSERT_TRUE(g.response.ok());
  EXPECT_EQ(g.response->status, 599);
}

TEST(HttpClient, BodyComesInBlocksOfAtMostHalfAMebibyte) {
  HttpsFixture https;
  https.set_rules(R"({"/big": {"body_size": 1300000}})");
  auto f = fetch(https.url("/big"));
  ASSERT_TRUE(f.response.ok());
  // 1,300,000 bytes need at least three blocks: two full ones make 1,048,576 and leave 251,424.
  EXPECT_EQ(f.body.size(), 1'300'000u);
  for (size_t b : f.blocks) EXPECT_LE(b, kBodyBlockBytes);
}

TEST(HttpClient, DroppedConnectionKeepsTheBytesThatArrived) {
  HttpsFixture https;
  https.put("a.bin", std::string(1000, 'a'));
  https.set_rules(R"({"/a.bin": {"drop_after": 300}})");
  auto f = fetch(https.url("/a.bin"));
  // The head had arrived, so the call succeeds and the broken transfer shows in body alone. A
  // caller can keep the 300 bytes and decide how to go on.
  ASSERT_TRUE(f.response.ok());
  EXPECT_FALSE(f.response->body.ok());
  EXPECT_FALSE(f.response->stopped_by_caller);
  EXPECT_EQ(f.body.size(), 300u);
}

TEST(HttpClient, CallbackErrorStopsTheTransfer) {
  HttpsFixture https;
  https.put("a.bin", std::string(100, 'a'));
  auto client = http_client();
  // A null head callback is accepted when the caller does not need the head.
  auto r = client->get({https.url("/a.bin")}, nullptr,
                       [](std::string_view) { return Status(make_error("too much")); });
  ASSERT_TRUE(r.ok());
  // This flag tells a stop asked for by the callback from a dropped connection, as both leave an
  // error in body.
  EXPECT_TRUE(r->stopped_by_caller);
  EXPECT_EQ(r->body.error().text, "too much");
}

// The rules form one chain, r0 to r4 and then the file, so the starting path sets the number of
// redirects: five from /r0, four from /r1, one from /r4. The chain mixes the redirect statuses,
// and /r2 names its target without scheme or host, which has to be resolved before the scheme is
// checked.
TEST(HttpClient, RedirectPolicy) {
  HttpsFixture https;
  https.put("file", "landed");
  const std::string base = https.base_url();
  // Host and port without the scheme, so the refused targets differ from a valid one just in
  // scheme or credentials.
  const std::string host = base.substr(std::string("https://").size());
  https.set_rules(R"({
    "/r0": {"redirect": "{base}/r1"}, "/r1": {"redirect": "{base}/r2", "status": 301},
    "/r2": {"redirect": "/r3", "status": 307}, "/r3": {"redirect": "{base}/r4", "status": 308},
    "/r4": {"redirect": "{base}/file", "status": 303},
    "/to-http": {"redirect": "http://)" + host + R"(/file"},
    "/to-user": {"redirect": "https://u@)" + host + R"(/file"},
    "/to-password": {"redirect": "https://u:p@)" + host + R"(/file"},
    "/to-ftp": {"redirect": "ftp://)" + host + R"(/file"}
  })");
  struct Case {
    std::string path;
    bool follows;
  };
  const Case cases[] = {
      {"/r4", true},         // one redirect
      {"/r1", true},         // four redirects: the most followed
      {"/r0", false},        // a fifth one
      {"/to-http", false},   // https to http
      {"/to-user", false},   // credentials
      {"/to-password", false},
      {"/to-ftp", false},
  };
  for (const auto& c : cases) {
    auto f = fetch(https.url(c.path));
    if (c.follows) {
      ASSERT_TRUE(f.response.ok()) << c.path << ": " << f.response.error().text;
      EXPECT_EQ(f.body, "landed") << c.path;
    } else {
      ASSERT_FALSE(f.response.ok()) << c.path;
      // The policy's own text has to come through without a prefix, whichever of its conditions
      // refused the redirect.
      EXPECT_EQ(f.response.error().text, kRedirectRefused) << c.path;
    }
  }
}

// The runtime's requests honour the user's proxy setting.
TEST(HttpClient, GoesThroughTheEnvironmentsProxy) {
  HttpsFixture https;
  https.put("a", "x");
  testing::ConnectProxy proxy;
  auto f = fetch(https.url("/a"));
  ASSERT_TRUE(f.response.ok()) << f.response.error().text;
  EXPECT_EQ(f.body, "x");
  // Exactly one tunnel, to the fixture's host and port, proves that the request did not go
  // directly.
  EXPECT_EQ(proxy.connects(), std::vector<std::string>{https.base_url().substr(std::string("https://").size())});
}

TEST(HttpClient, RefusesPlainHttpAndEmptyAddresses) {
  // An empty address, one without TLS and one without scheme and host all end in an error, not in
  // an answer.
  for (const char* url : {"", "http://127.0.0.1:1/x", "/channel/manifest.json"}) {
    auto f = fetch(url);
    EXPECT_FALSE(f.response.ok()) << url;
  }
}

TEST(HttpClient, ServerCertificateMustChainToTrustedStore) {
  HttpsFixture https;
  https.put("a", "x");
  testing::TempDir other;
  // Creates a second, unrelated authority in its own directory. The quotes keep paths with blanks
  // whole in the shell.
  std::string cmd = std::string("'") + PELK_FIXTURES_DIR + "/test_ca.sh' '" + other.path().string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ::setenv("SSL_CERT_FILE", (other.path() / "ca.pem").c_str(), 1);
  auto f = fetch(https.url("/a"));
  EXPECT_FALSE(f.response.ok());
  ::setenv("SSL_CERT_FILE", https.ca_file().c_str(), 1);
  // The same server answers once its own authority is back, so the failure above came from trust
  // and not from the connection.
  EXPECT_TRUE(fetch(https.url("/a")).response.ok());
}

TEST(HttpClient, RequestTimeOutEndsTheRequest) {
  HttpsFixture https;
  https.put("slow", "x");
  https.set_rules(R"({"/slow": {"delay": 5}})");
  // The 300 ms limit ends before the delayed answer comes; the kind, not the text, lets callers
  // recognise a time-out.
  auto f = fetch(https.url("/slow"), {}, std::chrono::milliseconds(300));
  ASSERT_FALSE(f.response.ok());
  EXPECT_EQ(f.response.error().kind, ErrorKind::TimedOut);
}

}  // namespace
}  // namespace pelk::bootstrap
