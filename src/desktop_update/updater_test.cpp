/*
 * Runs an Updater through its check, its download-and-install and its page calls, and judges it by
 * three traces: the result it answers, the requests the server logged, and the files the fake dpkg
 * leaves beside itself. The usual path is that serve_release publishes a record and a package, an
 * Updater built from config() checks, and the update it finds goes through install(), which
 * collects the callbacks. The fixture is rebuilt for each test, but the environment variables set
 * in SetUp and the install gate outlive it. A test that takes the gate therefore has to give it
 * back.
 */
#include "desktop_update/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop_update/update_test_support.h"
#include "support/temp_dir.h"

namespace pelk::desktop_update {
namespace {

using namespace desktop_update::testing;
using json::OJson;

// A loopback update endpoint with its own CA and signing key, an updater pointed at it, and
// a stand-in dpkg that records what it was asked to install.
class UpdaterTest : public ::testing::Test {
 protected:
  // The variables are replaced in the whole process and not restored; each test's SetUp points
  // them at its own CA before it makes an Updater. SSL_CERT_DIR names a directory nothing here
  // creates, which keeps the system's certificates out of the decision.
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", ca.ca_cert.c_str(), 1);
    ::setenv("SSL_CERT_DIR", (tmp.path() / "no-certs").c_str(), 1);
    // The script logs its first argument and the octal modes of the package's directory and of the
    // package, then copies the package, all next to itself. The log is overwritten by each run, so
    // it describes the last call alone.
    spill(fake_dpkg, "#!/bin/sh\n"
                     "f=\"$2\"; d=$(dirname \"$f\")\n"
                     "echo \"$1 $(stat -c %a \"$d\") $(stat -c %a \"$f\")\" > \"$0.log\"\n"
                     "cp \"$f\" \"$0.pkg\"\n");
    // The script must be executable to be run as dpkg.
    // FailedInstallationAndFailedDownloadAreErrors rewrites its text without setting the mode
    // again and relies on this one.
    fs::permissions(fake_dpkg, fs::perms::owner_all);
  }

  // Answers a fresh, working configuration on each call, so a test can spoil one field and know
  // that field is the cause.
  UpdaterConfig config() {
    UpdaterConfig c;
    // The placeholders are filled per request: here they give
    // /linux/x86_64/1.0.8/latest.json?kind=deb. serve_release and some tests spell that path out
    // in their routes, so a change to current_version must be made there too.
    c.endpoint = server.url("/{{target}}/{{arch}}/{{current_version}}/latest.json?kind={{bundle_type}}");
    c.public_key = keys.public_file();
    c.current_version = "1.0.8";
    c.install.direct = true;
    c.install.dpkg = fake_dpkg;
    return c;
  }

  // Serves a release record for version with a package (signed unless told otherwise).
  void serve_release(const std::string& version, const std::string& package, bool content_length = true,
                     std::optional<std::string> signature = std::nullopt) {
    // Signing takes a path, so the package is also written outside the server's own store.
    spill(tmp.path() / "pkg.deb", package);
    server.put("pkg.deb", package);
    // The default signature covers exactly the bytes just written. Passing one in lets signature
    // and package disagree while the rest of the record stays valid.
    OJson record = {{"version", version},
                    {"pub_date", "2026-12-17T06:00:00Z"},
                    {"notes", "fixes"},
                    {"platforms",
                     {{"linux-x86_64-deb",
                       {{"url", server.url("/pkg.deb")},
                        {"signature", signature ? *signature : keys.sign(tmp.path() / "pkg.deb")}}}}}};
    server.put("latest.json", json::dump_compact(record));
    server.set_routes({{"/linux/x86_64/1.0.8/latest.json", {{"file", "latest.json"}}},
                       {"/pkg.deb", {{"file", "pkg.deb"}, {"content_length", content_length}}}});
  }

  // What one call to download_and_install reported: its status, each chunk as (length, announced
  // total), and how often the finish callback ran.
  struct Run {
    Status status;
    std::vector<std::pair<uint64_t, std::optional<uint64_t>>> chunks;
    int finishes = 0;
    uint64_t total() const {
      uint64_t sum = 0;
      for (auto& c : chunks) sum += c.first;
      return sum;
    }
  };
  // The callbacks write into the local run by reference, so they may only be called before
  // download_and_install returns.
  Run install(Updater& u, const AvailableUpdate& update) {
    Run run;
    run.status = u.download_and_install(
        update, [&](uint64_t len, std::optional<uint64_t> announced) { run.chunks.emplace_back(len, announced); },
        [&] { ++run.finishes; });
    return run;
  }

  // The order matters: members are built from top to bottom, and the CA, server and keys all need
  // tmp's path, the server also the CA. Destruction runs in reverse, so the directory outlives its
  // users.
  pelk::testing::TempDir tmp;
  TestCa ca{tmp.path() / "ca"};
  UpdateServer server{ca, tmp.path() / "www"};
  MinisignKeys keys{tmp.path() / "keys"};
  fs::path fake_dpkg = tmp.path() / "bin" / "dpkg";
};

TEST_F(UpdaterTest, CheckAnswersByStatusAndVersion) {
  // A null version means that only the status is served, without a record. A non-null error
  // expects check to fail; a null error with want_update false expects success with no update.
  struct Case {
    int status;
    const char* version;
    bool want_update;
    const char* error;
  };
  // Versions compare by precedence, not as text: 1.0.9-rc.1 is above 1.0.8 and is offered, while
  // 1.0.8-rc.1 comes before 1.0.8 and is not.
  const Case cases[] = {
      {204, nullptr, false, nullptr}, {200, "1.0.9", true, nullptr},  {200, "1.0.8", false, nullptr},
      {200, "1.0.7", false, nullptr}, {200, "1.0.9-rc.1", true, nullptr}, {200, "1.0.8-rc.1", false, nullptr},
      {500, nullptr, false, "status 500"}, {404, nullptr, false, "status 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + (c.version ? c.version : "-"));
    if (c.version) {
      serve_release(c.version, "package");
    } else {
      server.put("latest.json", "");
      server.set_routes({{"/linux/x86_64/1.0.8/latest.json", {{"status", c.status}}}});
    }
    Updater u(config());
    auto r = u.check();
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text.find(c.error), std::string::npos) << r.error().text;
      continue;
    }
    ASSERT_TRUE(r) << r.error().text;
    // The outer result says whether the check worked, the inner optional whether there is
    // something to install.
    ASSERT_EQ(r->has_value(), c.want_update);
    if (c.want_update) {
      EXPECT_EQ((*r)->version, c.version);
      EXPECT_EQ((*r)->current_version, "1.0.8");
      EXPECT_EQ((*r)->url, server.url("/pkg.deb"));
    }
  }
  // The request named this build in its address and asked for JSON.
  auto requests = server.requests();
  // Stops here on an empty log, since the lines below index its first entry. That entry belongs to
  // the first case, the 204.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0]["path"], "/linux/x86_64/1.0.8/latest.json?kind=deb");
  EXPECT_EQ(requests[0]["headers"]["Accept"], "application/json");
  EXPECT_EQ(requests[0]["headers"]["User-Agent"], "pelk-desktop-updater/1.0.8");
}

// Each record announces 1.0.9, which is newer, so a fault must surface as an error and not as "no
// update". The first lacks this platform under both keys tried, the second has an unreadable date
// beside a complete url and signature, and the third has no platforms, so the top-level url is
// expected.
TEST_F(UpdaterTest, CheckRefusesBadRecords) {
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {R"({"version":"1.0.9","platforms":{"linux-aarch64":{"url":"https://x/p","signature":"s"}}})",
       "`linux-x86_64-deb` (or `linux-x86_64`) was not found"},
      {R"({"version":"1.0.9","pub_date":"yesterday","url":"https://x/p","signature":"s"})", "RFC 3339"},
      {R"({"version":"1.0.9"})", "`url` field was not set"},
  };
  for (const auto& c : cases) {
    server.put("latest.json", c.body);
    server.set_routes({{"/linux/x86_64/1.0.8/latest.json", {{"file", "latest.json"}}}});
    Updater u(config());
    auto r = u.check();
    ASSERT_FALSE(r) << c.body;
    EXPECT_NE(r.error().text.find(c.error), std::string::npos) << r.error().text;
  }
}

// Constructing an Updater from a bad configuration does not fail; usable() and check() tell.
TEST_F(UpdaterTest, UnusableConfigurationIsReportedWhenObtained) {
  UpdaterConfig c = config();
  c.public_key = "untrusted comment: x\nnot-a-key\n";
  Updater u(c);
  EXPECT_FALSE(u.usable());
  EXPECT_FALSE(u.check());
  // Starting over brings the valid key back, so the plain http endpoint is the only thing left to
  // object to.
  c = config();
  c.endpoint = "http://127.0.0.1/latest.json";
  EXPECT_FALSE(Updater(c).usable());
}

TEST_F(UpdaterTest, DownloadsVerifiesAndInstallsWithEveryChunkReported) {
  for (bool content_length : {true, false}) {
    SCOPED_TRACE(content_length ? "with Content-Length" : "without Content-Length");
    const std::string deb = build_deb(tmp.path(), "1.0.9") + "";
    serve_release("1.0.9", deb, content_length);
    Updater u(config());
    auto found = u.check();
    // Both layers must hold before **found reaches the update itself.
    ASSERT_TRUE(found && *found);
    Run run = install(u, **found);
    ASSERT_TRUE(run.status) << run.status.error().text;
    EXPECT_EQ(run.finishes, 1);
    // The chunk lengths must add up to the package size, which also rules out an empty chunk list
    // that would let the loop below pass unchecked.
    EXPECT_EQ(run.total(), deb.size());
    for (auto& [len, announced] : run.chunks) {
      if (content_length)
        EXPECT_EQ(announced, std::optional<uint64_t>(deb.size()));
      else
        EXPECT_EQ(announced, std::nullopt);
    }
    // dpkg got "-i" and a private copy (dir 0700, file 0600) of exactly the verified bytes.
    EXPECT_EQ(slurp(fake_dpkg.string() + ".log"), "-i 700 600\n");
    EXPECT_EQ(slurp(fake_dpkg.string() + ".pkg"), deb);
    auto downloads = server.requests();
    // The check comes first and the download second, so the last logged request is the one for the
    // package.
    EXPECT_EQ(downloads.back()["headers"]["Accept"], "application/octet-stream");
  }
}

TEST_F(UpdaterTest, RefusesPackagesThatFailTheirChecksAfterACompleteDownload) {
  // Kept in good.deb because serve_release overwrites pkg.deb in each round.
  const std::string good = build_deb(tmp.path(), "1.0.9");
  MinisignKeys stranger(tmp.path() / "stranger");
  spill(tmp.path() / "good.deb", good);
  struct Case {
    const char* name;
    std::string package;
    std::optional<std::string> signature;
    const char* error;
  };
  // The first three cases fail on the signature. The last three pass none, so serve_release signs
  // them with the configured key and only the package's content can be the reason for refusal.
  const Case cases[] = {
      {"signed by another key", good, stranger.sign(tmp.path() / "good.deb"), "not the configured key"},
      {"unreadable signature", good, std::string("bm90IGEgc2lnbmF0dXJl"), "signature"},
      {"signature over other bytes", good + "x", keys.sign(tmp.path() / "good.deb"), "does not match"},
      {"not a Debian archive", "PK\x03\x04 just a zip", std::nullopt, "update is not a valid deb package"},
      {"version differs from the record", build_deb(tmp.path(), "1.0.10"), std::nullopt,
       "package version 1.0.10 differs from the announced version 1.0.9"},
      {"another package", build_deb(tmp.path(), "1.0.9", "other-tool"), std::nullopt, "not `pelk-desktop`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what an earlier round might have left, so the check at the end speaks for this case.
    // Removing a missing file is no error.
    fs::remove(fake_dpkg.string() + ".log");
    serve_release("1.0.9", c.package, true, c.signature);
    Updater u(config());
    auto found = u.check();
    ASSERT_TRUE(found && *found);
    Run run = install(u, **found);
    ASSERT_FALSE(run.status);
    EXPECT_NE(run.status.error().text.find(c.error), std::string::npos) << run.status.error().text;
    // The whole package arrived before it was refused.
    EXPECT_EQ(run.finishes, 1);
    EXPECT_EQ(run.total(), c.package.size());
    EXPECT_FALSE(fs::exists(fake_dpkg.string() + ".log")) << "dpkg must not run";
  }
}

TEST_F(UpdaterTest, FailedInstallationAndFailedDownloadAreErrors) {
  const std::string deb = build_deb(tmp.path(), "1.0.9");
  serve_release("1.0.9", deb);
  UpdaterConfig c = config();
  // The configuration holds only the script's path, so replacing the text is enough to make the
  // installation fail with status 2.
  spill(fake_dpkg, "#!/bin/sh\nexit 2\n");
  Updater failing(c);
  auto found = failing.check();
  ASSERT_TRUE(found && *found);
  Run run = install(failing, **found);
  ASSERT_FALSE(run.status);
  EXPECT_NE(run.status.error().text.find("exited with status 2"), std::string::npos) << run.status.error().text;

  // The update found earlier still carries its url; only the answer behind it changes, so the
  // failure falls in the download and not in a check.
  server.set_routes({{"/pkg.deb", {{"status", 404}}}});
  Run missing = install(failing, **found);
  ASSERT_FALSE(missing.status);
  // The finish callback stands for a complete download, so a 404 must not trigger it.
  EXPECT_EQ(missing.finishes, 0);
}

TEST_F(UpdaterTest, OneInstallAtATime) {
  serve_release("1.0.9", build_deb(tmp.path(), "1.0.9"));
  Updater u(config());
  auto found = u.check();
  ASSERT_TRUE(found && *found);
  // The test takes the gate itself, in place of an installation in progress.
  ASSERT_TRUE(install_gate().try_enter());
  Run blocked = install(u, **found);
  // Given back before the assertions: a failed ASSERT returns from the test at once and would
  // leave the gate shut for later tests.
  install_gate().leave();
  ASSERT_FALSE(blocked.status);
  EXPECT_NE(blocked.status.error().text.find("already running"), std::string::npos);
  EXPECT_TRUE(blocked.chunks.empty());
  // The same update now installs, which shows that the refused attempt did not hold on to the
  // gate.
  EXPECT_TRUE(install(u, **found).status);
}

TEST_F(UpdaterTest, PageBridgeChecksThenInstallsTheUpdateItFound) {
  Updater u(config());
  // The call takes no update as argument; it depends on one found by page_check, so without a
  // prior check it fails.
  EXPECT_FALSE(u.page_download_and_install());
  serve_release("1.0.9", build_deb(tmp.path(), "1.0.9"));
  auto info = u.page_check();
  ASSERT_TRUE(info) << info.error().text;
  // Compared as text, so key order counts as well. "date" and "body" carry the record's pub_date
  // and notes.
  EXPECT_EQ(json::dump_compact(*info),
            R"({"version":"1.0.9","currentVersion":"1.0.8","date":"2026-12-17T06:00:00Z","body":"fixes"})");
  EXPECT_TRUE(u.page_download_and_install());
  EXPECT_TRUE(fs::exists(fake_dpkg.string() + ".log"));
}

}  // namespace
}  // namespace pelk::desktop_update
