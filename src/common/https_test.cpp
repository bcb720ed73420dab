/*
 * Runs the HTTPS client against a local test server whose behaviour each test sets through small
 * JSON rules. Most tests go through fetch, which makes a new client, sends one request and records
 * the head, the blocks and the joined body that reach the sink. They check both places a failure
 * can appear: the result itself when no final head arrived or a redirect was refused, and the
 * answer's body after a head. The parser for head lines is tested directly, without a server.
 */
#include "common/https.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "support/https_fixture.h"
#include "support/scoped_env.h"

namespace pelk::https {
namespace {

using pelk::testing::ConnectProxy;
using pelk::testing::HttpsFixture;
using pelk::testing::ScopedEnv;
using std::chrono::milliseconds;

// Starts with an error, since a Result has to hold something before the request has run. The
// length is recorded from inside on_head, so it shows what the sink knew before the first block.
struct Fetched {
  Result<Answer> answer = make_error("not run");
  std::string body;
  std::vector<size_t> blocks;
  std::optional<uint64_t> announced;
};

Fetched fetch(const Request& request) {
  auto client = Client::create();
  // ASSERT_TRUE cannot be used here, because it returns without a value and this function returns
  // one.
  EXPECT_TRUE(client.ok());
  Fetched f;
  // The sink's functions write to f by reference; that is sound because get finishes all its calls
  // to them before it returns.
  f.answer = client->get(request, {[&](const Answer& head) {
                                     f.announced = head.content_length;
                                     return ok_status();
                                   },
                                   [&](std::string_view block) {
                                     f.blocks.push_back(block.size());
                                     f.body.append(block);
                                     return ok_status();
                                   }});
  return f;
}

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

TEST(Https, TrustsTheAuthorityThatSslCertFileNames) {
  HttpsFixture https;
  https.put("a", "x");
  pelk::testing::TempDir other;
  // The paths are quoted for the shell because std::system runs the line through it. The script
  // has to leave a ca.pem in the second directory, which the "another authority" case then names.
  const std::string make_ca = std::string("'") + PELK_FIXTURES_DIR + "/test_ca.sh' '" + other.path().string() + "'";
  ASSERT_EQ(std::system(make_ca.c_str()), 0);
  struct Case {
    const char* name;
    std::optional<std::string> cert_file;
    bool trusted;
  };
  const Case cases[] = {
      {"the server's authority", https.ca_file().string(), true},
      {"another authority", (other.path() / "ca.pem").string(), false},
      {"the system store alone", std::nullopt, false},
  };
  for (const auto& c : cases) {
    ScopedEnv file("SSL_CERT_FILE", c.cert_file);
    // Points at a directory that the test does not create, so that no authority comes from there
    // and the outcome rests on SSL_CERT_FILE alone.
    ScopedEnv dir("SSL_CERT_DIR", (other.path() / "no-such-dir").string());
    auto f = fetch(get(https.url("/a")));
    EXPECT_EQ(f.answer.ok(), c.trusted) << c.name;
    if (c.trusted) {
      EXPECT_EQ(f.body, "x") << c.name;
    }
  }
}

TEST(Https, BodyIsHandedOverInBlocks) {
  HttpsFixture https;
  https.set_rules(R"({"/big": {"body_size": 2500000}})");
  // Gathered into whole blocks, the last one shorter.
  Request gathered = get(https.url("/big"));
  gathered.block_bytes = 1'000'000;
  auto f = fetch(gathered);
  ASSERT_TRUE(f.answer.ok()) << f.answer.error().text;
  EXPECT_TRUE(f.answer->body.ok());
  // Two full blocks are handed over during the transfer; the remaining 500,000 bytes never fill a
  // block and come from the flush at its end.
  EXPECT_EQ(f.blocks, (std::vector<size_t>{1'000'000, 1'000'000, 500'000}));
  EXPECT_EQ(f.body, std::string(2'500'000, 'x'));
  EXPECT_EQ(f.announced, std::optional<uint64_t>(2'500'000));
  // As they arrive: many pieces, every byte once.
  auto g = fetch(get(https.url("/big")));
  ASSERT_TRUE(g.answer.ok());
  // libcurl's receive buffer is set to 262,144 bytes, far too small for 2,500,000 bytes to arrive
  // in three pieces.
  EXPECT_GT(g.blocks.size(), 3u);
  EXPECT_EQ(g.body.size(), 2'500'000u);
}

TEST(Https, StallEndsTheRequest) {
  struct Case {
    const char* name;
    const char* rule;
    bool head_arrived;
  };
  // Both delays are far longer than the one-second limit set below, so the stall rule must act
  // first. Without a head the error is the result itself; after a head it is found in the answer's
  // body.
  const Case cases[] = {
      {"before the head", R"({"delay": 60})", false},
      {"mid-body", R"({"stall_after": 300, "stall": 60})", true},
  };
  HttpsFixture https;
  https.put("a.bin", std::string(1000, 'a'));
  for (const auto& c : cases) {
    https.set_rules(std::string(R"({"/a.bin": )") + c.rule + "}");
    Request r = get(https.url("/a.bin"));
    r.stall_limit = milliseconds(1000);
    // Larger than the 300 bytes sent before the stall, so these wait in the unfinished block and
    // reach the sink only if get flushes after a failure.
    r.block_bytes = 4096;
    auto f = fetch(r);
    const Error* error = nullptr;
    if (c.head_arrived) {
      ASSERT_TRUE(f.answer.ok()) << c.name << ": " << f.answer.error().text;
      ASSERT_FALSE(f.answer->body.ok()) << c.name;
      EXPECT_FALSE(f.answer->stopped_by_caller);
      // The bytes that came before the stall are handed over.
      EXPECT_EQ(f.body, std::string(300, 'a')) << c.name;
      error = &f.answer->body.error();
    } else {
      ASSERT_FALSE(f.answer.ok()) << c.name;
      error = &f.answer.error();
    }
    EXPECT_EQ(error->kind, ErrorKind::TimedOut) << c.name;
    // The limit was given as 1,000 ms and is reported in whole seconds.
    EXPECT_EQ(error->text, "transfer stalled: nothing received for 1 s") << c.name;
  }
}

// The stall rule watches the gaps between bytes, not the length of the transfer; the
// time-out bounds the whole request.
TEST(Https, TimeLimits) {
  struct Case {
    const char* name;
    const char* rule;
    milliseconds stall_limit, timeout;
    bool ok;
  };
  // The first case proves something only while the whole body takes longer than 2,000 ms and each
  // gap stays shorter; a shorter body or a faster trickle would let it pass without testing the
  // rule. The second has a stall limit of 60 s, so that only the 300 ms time-out can end it.
  const Case cases[] = {
      {"slow but steady body, longer than the stall limit", R"({"trickle": 0.25})", milliseconds(2000),
       milliseconds(0), true},
      {"answer later than the time-out", R"({"delay": 5})", milliseconds(60'000), milliseconds(300), false},
  };
  HttpsFixture https;
  https.put("slow", "twelve bytes");
  for (const auto& c : cases) {
    https.set_rules(std::string(R"({"/slow": )") + c.rule + "}");
    Request r = get(https.url("/slow"));
    r.stall_limit = c.stall_limit;
    r.timeout = c.timeout;
    auto f = fetch(r);
    if (c.ok) {
      ASSERT_TRUE(f.answer.ok()) << c.name << ": " << f.answer.error().text;
      EXPECT_TRUE(f.answer->body.ok()) << c.name << ": " << f.answer->body.error().text;
      EXPECT_EQ(f.body, "twelve bytes") << c.name;
    } else {
      ASSERT_FALSE(f.answer.ok()) << c.name;
      EXPECT_EQ(f.answer.error().kind, ErrorKind::TimedOut) << c.name;
    }
  }
}

TEST(Https, ProxyComesFromTheEnvironmentUnlessTheCallerRefusesIt) {
  HttpsFixture https;
  https.put("a", "x");
  ConnectProxy proxy;
  // A CONNECT request names the host and port without a scheme, so the prefix is cut off before
  // comparing.
  const std::string target = https.base_url().substr(std::string("https://").size());
  Request through = get(https.url("/a"));
  // The test sets no proxy variable itself and relies on ConnectProxy to put one in the
  // environment.
  ASSERT_TRUE(fetch(through).answer.ok());
  EXPECT_EQ(proxy.connects(), std::vector<std::string>{target});
  Request direct = get(https.url("/a"));
  direct.proxy = Proxy::None;
  auto f = fetch(direct);
  ASSERT_TRUE(f.answer.ok()) << f.answer.error().text;
  EXPECT_EQ(f.body, "x");
  // Still one: the second request succeeded without adding a CONNECT, so it went straight to the
  // server.
  EXPECT_EQ(proxy.connects().size(), 1u);
}

TEST(Https, SendsTheCallersHeadersAndUserAgentOnly) {
  HttpsFixture https;
  https.put("a", "x");
  Request plain = get(https.url("/a"));
  plain.headers = {"Accept: application/json"};
  ASSERT_TRUE(fetch(plain).answer.ok());
  Request named = get(https.url("/a"));
  named.user_agent = "pelk-test/1";
  ASSERT_TRUE(fetch(named).answer.ok());
  auto requests = https.requests();
  // Asserted before indexing, as the checks below rely on two entries in the order they were sent.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["accept"], "application/json");
  EXPECT_FALSE(requests[0]["headers"].contains("User-Agent"));
  // No content decoding is asked for.
  EXPECT_TRUE(requests[0]["acceptEncoding"].is_null());
  EXPECT_EQ(requests[1]["headers"]["User-Agent"], "pelk-test/1");
}

TEST(Https, RedirectsAreTheCallersDecision) {
  HttpsFixture https;
  https.put("file", "landed");
  const std::string host = https.base_url().substr(std::string("https://").size());
  // The host is known only at run time, so the rule is joined from pieces. "/away" leads back to
  // the same server but carries a user and password in its address.
  https.set_rules(R"({"/hop": {"redirect": "/file"}, "/away": {"redirect": "https://u:p@)" + host +
                  R"(/file", "status": 307}})");
  std::vector<Redirect> seen;
  Request follow = get(https.url("/hop"));
  follow.redirects = [&](const Redirect& r) {
    seen.push_back(r);
    return ok_status();
  };
  auto f = fetch(follow);
  ASSERT_TRUE(f.answer.ok()) << f.answer.error().text;
  EXPECT_EQ(f.body, "landed");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].visited, 1u);
  EXPECT_EQ(seen[0].url, https.url("/file"));  // made absolute
  EXPECT_EQ(seen[0].scheme, "https");
  EXPECT_FALSE(seen[0].has_credentials);

  // The refusal must come back as the error of the request itself, with the rule's own text, and
  // not as an answer with status 307.
  Request refuse = get(https.url("/away"));
  refuse.redirects = [&](const Redirect& r) {
    seen.push_back(r);
    return Status(make_error(ErrorKind::InvalidInput, "not there"));
  };
  auto g = fetch(refuse);
  ASSERT_FALSE(g.answer.ok());
  EXPECT_EQ(g.answer.error().text, "not there");
  // The list is shared with the first request, so the refused redirect is the second entry.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].has_credentials);

  // Without a rule the redirect answer itself comes back, its body dropped.
  auto h = fetch(get(https.url("/hop")));
  ASSERT_TRUE(h.answer.ok());
  EXPECT_EQ(h.answer->status_line(), "302 Found");
  EXPECT_TRUE(h.body.empty());
}

TEST(Https, SinkErrorsAndExceptionsStopTheTransferAndComeBackUnchanged) {
  HttpsFixture https;
  https.put("a", std::string(100, 'a'));
  auto client = Client::create();
  ASSERT_TRUE(client.ok());
  // on_head is null, which get accepts, and the blocks are not gathered, so the first bytes to
  // arrive are refused at once. The answer still counts as received, with the sink's error in its
  // body.
  auto refused = client->get(get(https.url("/a")), {nullptr, [](std::string_view) {
                                                       return Status(make_error(ErrorKind::InvalidData, "too much"));
                                                     }});
  ASSERT_TRUE(refused.ok());
  EXPECT_TRUE(refused->stopped_by_caller);
  EXPECT_EQ(refused->body.error().text, "too much");
  // The exception is thrown inside a libcurl callback and must be turned into an error there. The
  // head was already complete, so an answer comes back here too.
  auto thrown = client->get(get(https.url("/a")), {[](const Answer&) -> Status { throw std::runtime_error("boom"); },
                                                   nullptr});
  ASSERT_TRUE(thrown.ok());
  EXPECT_TRUE(thrown->stopped_by_caller);
  EXPECT_EQ(thrown->body.error().text, "body callback failed: boom");
  // The handle serves the next request as usual.
  EXPECT_TRUE(client->get(get(https.url("/a")), {}).ok());
}

TEST(Https, HeadLinesAreRead) {
  using Kind = HeadLine::Kind;
  struct Case {
    const char* line;
    Kind kind;
    long status;
    const char* reason;
    std::optional<uint64_t> length;
  };
  // Nineteen nines are the largest length that is read, and a twentieth digit gives none. The
  // status made of twenty digits stops at 2000, the first value past the loop's bound, and its
  // reason is not read. Bad lengths keep the ContentLength kind, so they are told apart from
  // unrelated headers.
  const Case cases[] = {
      {"HTTP/1.1 206 Partial Content\r\n", Kind::Status, 206, "Partial Content", std::nullopt},
      {"HTTP/2 200 \r\n", Kind::Status, 200, "", std::nullopt},
      {"HTTP/1.1 599\r\n", Kind::Status, 599, "", std::nullopt},
      {"HTTP/1.1 20000000000000000000 x\r\n", Kind::Status, 2000, "", std::nullopt},
      {"HTTP/1.1\r\n", Kind::Status, 0, "", std::nullopt},
      {"Content-Length: 42\r\n", Kind::ContentLength, 0, "", 42},
      {"content-length:\t7 \r\n", Kind::ContentLength, 0, "", 7},
      {"Content-Length: 9999999999999999999\r\n", Kind::ContentLength, 0, "", 9'999'999'999'999'999'999u},
      {"Content-Length: 99999999999999999999\r\n", Kind::ContentLength, 0, "", std::nullopt},
      {"Content-Length: -1\r\n", Kind::ContentLength, 0, "", std::nullopt},
      {"Content-Length: 4x\r\n", Kind::ContentLength, 0, "", std::nullopt},
      {"Content-Length:\r\n", Kind::ContentLength, 0, "", std::nullopt},
      {"\r\n", Kind::End, 0, "", std::nullopt},
      {"\n", Kind::End, 0, "", std::nullopt},
      {"Content-Type: text/plain\r\n", Kind::Other, 0, "", std::nullopt},
  };
  for (const auto& c : cases) {
    const HeadLine h = read_head_line(c.line);
    EXPECT_EQ(h.kind, c.kind) << c.line;
    EXPECT_EQ(h.status, c.status) << c.line;
    EXPECT_EQ(h.reason, c.reason) << c.line;
    EXPECT_EQ(h.content_length, c.length) << c.line;
  }
}

TEST(Https, OnlyHttpsIsSpoken) {
  // The empty and the relative address fail as well, since no scheme is filled in for them that
  // would let them pass.
  for (const char* url : {"", "http://127.0.0.1:1/x", "ftp://127.0.0.1:1/x", "/channel/manifest.json"})
    EXPECT_FALSE(fetch(get(url)).answer.ok()) << url;
}

}  // namespace
}  // namespace pelk::https
