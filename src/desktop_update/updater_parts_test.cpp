/*
 * Tests the pieces the updater is built from: version precedence, the release record, minisign
 * verification, reading Debian packages, and the password dialogs of the installer. Most tests
 * walk a table of inputs and expected results. The signature and package tests make their input
 * with the real minisign and dpkg-deb tools through the helpers of update_test_support.h. The
 * dialog test replaces each outside program with a shell script that logs its call, then judges
 * the installer by that log and by the status it returns.
 */
#include <gtest/gtest.h>

#include "desktop_update/deb_package.h"
#include "desktop_update/minisign.h"
#include "desktop_update/release_record.h"
#include "desktop_update/semver.h"
#include "desktop_update/update_test_support.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/deep_json.h"

namespace pelk::desktop_update {
namespace {

using namespace desktop_update::testing;

// Each row gives two versions and the sign expected when the first is compared with the second.
TEST(SemVerTest, PrecedenceAgainstTheRunningVersion) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // The rows follow the semantic versioning order: a pre-release comes before its release, numeric
  // identifiers compare as numbers (beta.2 before beta.11) and rank below words, a longer list
  // wins when the rest is equal, and build metadata is ignored. 18446744073709551615 is the
  // largest 64-bit value, so its neighbours in the table would overflow an integer.
  const Case cases[] = {
      {"1.0.9", "1.0.8", 1},         {"1.0.8", "1.0.8", 0},           {"1.0.7", "1.0.8", -1},
      {"1.0.10", "1.0.9", 1},        {"2.0.0", "1.99.99", 1},         {"1.0.9-beta.1", "1.0.9", -1},
      {"1.0.9-beta.1", "1.0.8", 1},  {"1.0.9-alpha", "1.0.9-beta", -1}, {"1.0.9-beta.2", "1.0.9-beta.11", -1},
      {"1.0.9-1", "1.0.9-alpha", -1}, {"1.0.9-a.b", "1.0.9-a", 1},    {"1.0.9+build.5", "1.0.9", 0},
      // Numeric identifiers beyond 64 bits still compare as numbers, not as text.
      {"1.0.9-100000000000000000000", "1.0.9-99999999999999999999", 1},
      {"1.0.9-99999999999999999999", "1.0.9-18446744073709551615", 1},
      {"1.0.9-rc.123456789012345678901234567890", "1.0.9-rc.123456789012345678901234567891", -1},
      {"1.0.9-123456789012345678901", "1.0.9-123456789012345678901", 0},
      {"1.0.9-100000000000000000000", "1.0.9-a", -1},
  };
  for (const auto& c : cases) {
    auto a = parse_semver(c.a);
    auto b = parse_semver(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    int got = compare_precedence(*a, *b);
    // Reduces the result to -1, 0 or 1, so the comparison may return any positive or negative
    // number.
    EXPECT_EQ((got > 0) - (got < 0), c.want) << c.a << " vs " << c.b;
  }
  // Leading zeros are refused in the core ("01.0.0") and in numeric pre-release identifiers
  // ("1.0.0-01"), as are empty suffixes, a "v" prefix and any number of parts other than three.
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "v1.0.0", "1.0.x", "1.0.0+"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(ReleaseRecordTest, ParsesTheRecordAndPicksThisBuildsDownload) {
  // The default target is the one the rows expect: linux, x86_64 and a deb bundle.
  const BuildTarget build;
  struct Case {
    const char* body;
    const char* url;    // expected url, or null for a refusal
    const char* error;  // part of the refusal text
  };
  // Accepted records may carry the version under "name" and may hold unknown fields. Under
  // "platforms" the key with the "-deb" suffix wins over the plain one, which serves as the
  // fallback. 30 February has the right shape but is no real date, so it is refused like free
  // text.
  const Case cases[] = {
      {R"({"version":"1.0.9","url":"https://h/p.deb","signature":"s"})", "https://h/p.deb", nullptr},
      {R"({"name":"1.0.9","url":"https://h/p.deb","signature":"s","notes":"n","x":1})", "https://h/p.deb", nullptr},
      {R"({"version":"1.0.9","pub_date":"2026-12-17T06:00:00.5+01:00","url":"https://h/p","signature":"s"})",
       "https://h/p", nullptr},
      {R"({"version":"1.0.9","platforms":{"linux-x86_64":{"url":"https://h/plain","signature":"s"},
           "linux-x86_64-deb":{"url":"https://h/deb","signature":"s"}}})", "https://h/deb", nullptr},
      {R"({"version":"1.0.9","platforms":{"linux-x86_64":{"url":"https://h/plain","signature":"s"}}})",
       "https://h/plain", nullptr},
      {R"({"version":"1.0.9","platforms":{"darwin-aarch64":{"url":"https://h/m","signature":"s"}}})", nullptr,
       "`linux-x86_64-deb` (or `linux-x86_64`) was not found in the response `platforms` object"},
      {R"({"version":"1.0.9","pub_date":"17 Dec 2026","url":"https://h/p","signature":"s"})", nullptr,
       "RFC 3339"},
      {R"({"version":"1.0.9","pub_date":"2026-02-30T00:00:00Z","url":"https://h/p","signature":"s"})", nullptr,
       "RFC 3339"},
      {R"({"version":"1.0.9","signature":"s"})", nullptr, "the `url` field was not set on the updater response"},
      {R"({"version":"1.0.9","url":"https://h/p"})", nullptr,
       "the `signature` field was not set on the updater response"},
      {R"({"version":"one","url":"https://h/p","signature":"s"})", nullptr, "semantic version"},
      {R"({"url":"https://h/p","signature":"s"})", nullptr, "missing field `name`"},
      {R"({"version":"1.0.9","url":"http://h/p","signature":"s"})", nullptr, "must use https"},
      {R"({"version":"1.0.9","url":"https://user:pw@h/p","signature":"s"})", nullptr, "credentials"},
      {R"(not json)", nullptr, "not valid JSON"},
  };
  for (const auto& c : cases) {
    auto r = parse_release_record(c.body, build);
    // A row with a url must parse; a row without one must fail with the given text somewhere in
    // its error.
    if (c.url) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().text;
      EXPECT_EQ(r->url, c.url);
      // Every accepted row announces 1.0.9, including the one that does so through "name".
      EXPECT_EQ(r->version, "1.0.9");
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_NE(r.error().text.find(c.error), std::string::npos) << r.error().text;
    }
  }
}

// Feeds each address to both check_download_address() and parse_release_record(), which have to
// agree on whether it is allowed.
TEST(ReleaseRecordTest, JudgesTheDownloadAddressOnTheParsedUrl) {
  struct Case {
    const char* url;
    const char* address;  // what is downloaded, or null for a refusal
  };
  const Case cases[] = {
      {"https://h/x.deb", "https://h/x.deb"},
      {"https://H:443/a/../x.deb", "https://h/x.deb"},
      {"https://127.0.0.1:8443/x.deb", "https://127.0.0.1:8443/x.deb"},
      // A text check took the backslash for the authority; the parser reads user u, password p, host h.
      {R"(https://\/u:p@h/x.deb)", nullptr},
      {"https://u@h/x.deb", nullptr},
      {"https://:p@h/x.deb", nullptr},
      {"https://:443/", nullptr},
      {"https://h:99999/x", nullptr},
      {"https://[::1/x", nullptr},
      {"https:///x.deb", "https://x.deb/"},  // extra slashes are skipped: "x.deb" is the host
      {"http://h/x.deb", nullptr},
      {"file:///x.deb", nullptr},
      {"https://h/x .deb", nullptr},
      {"h/x.deb", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The body is built by the JSON writer, so the backslash in one of the addresses is escaped
    // properly and reaches the parser as written.
    const std::string body = json::dump_compact({{"version", "1.0.9"}, {"url", c.url}, {"signature", "s"}});
    auto r = parse_release_record(body, BuildTarget{});
    EXPECT_EQ(check_download_address(c.url).ok(), c.address != nullptr);
    if (c.address) {
      ASSERT_TRUE(r) << r.error().text;
      // The record must hold the normalized address, so what was judged is also what gets
      // downloaded.
      EXPECT_EQ(r->url, c.address);
    } else {
      EXPECT_FALSE(r);
    }
  }
}

TEST(ReleaseRecordTest, DeepNestingIsNotValidJson) {
  const std::string deep = pelk::testing::deeply_nested();
  // The nesting is tried as the whole body and inside "platforms" of an otherwise ordinary record,
  // so a limit that looked at the outer level alone would not pass.
  for (const std::string& body : {deep, R"({"version":"1.0.9","platforms":)" + deep + "}"}) {
    auto r = parse_release_record(body, BuildTarget{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, std::string("the update response is not valid JSON: ") + pelk::testing::kTooDeep);
  }
}

// Placeholders are replaced both as plain braces and percent-encoded, with the hex digits in
// either case (%7B and %7b). An endpoint without placeholders comes back unchanged.
TEST(ReleaseRecordTest, ExpandsEndpointPlaceholders) {
  EXPECT_EQ(expand_endpoint("https://h/{{target}}/{{arch}}/{{current_version}}?k={{bundle_type}}", "1.0.8", {}),
            "https://h/linux/x86_64/1.0.8?k=deb");
  EXPECT_EQ(expand_endpoint("https://h/%7B%7Btarget%7D%7D-%7b%7barch%7d%7d/%7B%7Bcurrent_version%7D%7D", "1.0.8", {}),
            "https://h/linux-x86_64/1.0.8");
  EXPECT_EQ(expand_endpoint("https://h/latest.json", "1.0.8", {}), "https://h/latest.json");
}

// Each test gets its own key pair. tmp has to stay the first member, because the keys are written
// below its path.
class MinisignTest : public ::testing::Test {
 protected:
  pelk::testing::TempDir tmp;
  MinisignKeys keys{tmp.path() / "keys"};
};

TEST_F(MinisignTest, VerifiesBothFormsAndRefusesTampering) {
  const std::string message = "the package bytes\n";
  // minisign signs the file while minisign_verify() gets the string, so both must hold the same
  // bytes.
  spill(tmp.path() / "m", message);
  auto key = parse_minisign_public_key(keys.public_file());
  ASSERT_TRUE(key) << key.error().text;
  // The configuration may carry the key file as base64 too.
  auto key_b64 = parse_minisign_public_key(crypto::base64_encode(keys.public_file()));
  ASSERT_TRUE(key_b64) << key_b64.error().text;
  // Both spellings of the key file must give the same key, not merely parse.
  EXPECT_EQ(key_b64->key, key->key);

  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy Ed" : "prehashed ED");
    const std::string sig = keys.sign(tmp.path() / "m", legacy);
    EXPECT_TRUE(minisign_verify(*key, sig, message));
    // One extra byte at the end is enough to break the signature.
    EXPECT_FALSE(minisign_verify(*key, sig, message + "x"));

    // A changed trusted comment no longer matches the global signature.
    std::string file = crypto::base64_decode(sig).value();
    // The leading newline keeps the search from matching inside "untrusted comment: ", the first
    // line of the file, where "trusted" follows "un".
    size_t at = file.find("\ntrusted comment: ");
    ASSERT_NE(at, std::string::npos);
    // The searched text is 18 characters long, one newline and 17 for "trusted comment: ", so the
    // insertion falls at the start of the comment's own text.
    file.insert(at + 18, "forged ");
    auto r = minisign_verify(*key, crypto::base64_encode(file), message);
    ASSERT_FALSE(r);
    // The message is unchanged and its signature still fits, so the refusal has to come from the
    // check on the comment.
    EXPECT_NE(r.error().text.find("trusted comment"), std::string::npos) << r.error().text;
  }

  // This signature is valid in itself but made with another key, and the error must say so rather
  // than report a damaged package.
  MinisignKeys other(tmp.path() / "other");
  auto wrong = minisign_verify(*key, other.sign(tmp.path() / "m"), message);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().text.find("not the configured key"), std::string::npos) << wrong.error().text;

  EXPECT_FALSE(minisign_verify(*key, "not base64!", message));
  // Valid base64 whose content stops after the first comment line must be refused, not read past
  // its end.
  EXPECT_FALSE(minisign_verify(*key, crypto::base64_encode("untrusted comment: x\n"), message));
}

TEST(DebPackageTest, RecognisesPackagesAndReadsTheirControlFile) {
  pelk::testing::TempDir tmp;
  // Every compression dpkg-deb writes: the control member's name and filter differ.
  for (const char* compression : {"xz", "zstd", "none"}) {
    const std::string other = build_deb(tmp.path(), "2.0.0-rc.1", "pelk-desktop", compression);
    auto control = read_deb_control(other);
    ASSERT_TRUE(control) << compression << ": " << control.error().text;
    // The hyphen in the version must survive: the reader returns the text whole and does not split
    // off a Debian revision.
    EXPECT_EQ(control->version, "2.0.0-rc.1");
  }
  const std::string deb = build_deb(tmp.path(), "1.0.9");
  EXPECT_TRUE(looks_like_deb(deb));
  auto control = read_deb_control(deb);
  ASSERT_TRUE(control) << control.error().text;
  EXPECT_EQ(control->package, "pelk-desktop");
  EXPECT_EQ(control->version, "1.0.9");
  EXPECT_EQ(control->architecture, "amd64");

  // The inputs are a zip header, an archive magic with too little after it, a real package whose
  // content after the 8-byte magic "!<arch>\n" is overwritten with x, and nothing at all.
  for (std::string bad : {std::string("PK\x03\x04 a zip"), std::string("!<arch>\nshort"),
                          deb.substr(0, 8) + std::string(deb.size() - 8, 'x'), std::string()}) {
    EXPECT_FALSE(looks_like_deb(bad));
    auto r = read_deb_control(bad);
    ASSERT_FALSE(r);
    // The text is the same one the updater uses when looks_like_deb() says no, so the user sees
    // one message for either check.
    EXPECT_EQ(r.error().text, "update is not a valid deb package");
  }
  // A whole package header with a truncated body is not taken for a package.
  EXPECT_FALSE(read_deb_control(deb.substr(0, 200)));
}

// Found by fuzzing: a control member that libarchive cannot open and leaves without an error
// text once crashed the check.
TEST(DebPackageTest, AnUnreadableControlMemberIsRefused) {
  auto bytes = files::read_file(std::string(PELK_SOURCE_DIR) + "/src/desktop_update/testdata/deb-control-without-error-text.deb");
  ASSERT_TRUE(bytes);
  // The file passes the outer format test, so the refusal below comes from reading the control
  // member.
  ASSERT_TRUE(looks_like_deb(*bytes));
  auto r = read_deb_control(*bytes);
  ASSERT_FALSE(r);
  // Only the start is compared; what follows the prefix depends on how the missing library text is
  // filled in.
  EXPECT_EQ(r.error().text.rfind("package control archive unreadable: ", 0), 0u) << r.error().text;
}

// Without pkexec's consent the password is asked with zenity, and with kdialog only when
// zenity cannot be shown. Each stand-in helper logs its call; the dialogs answer by table.
// zenity exits with 1 both when cancelled and, like any GTK program, when it cannot open
// its window; only the second writes GTK's warning to standard error.
TEST(PackageInstallTest, PasswordDialogFallbackAndCancel) {
  pelk::testing::TempDir tmp;
  const fs::path bin = tmp.path() / "bin";
  const fs::path log = tmp.path() / "calls.log";
  // Writes an executable script that first appends its name and arguments to the log and then runs
  // the given body, whose output and exit status act as the tool's answer.
  auto helper = [&](const std::string& name, const std::string& body) {
    spill(bin / name, "#!/bin/sh\necho \"" + name + " $*\" >> " + log.string() + "\n" + body);
    fs::permissions(bin / name, fs::perms::owner_all);
  };
  // Imitates a zenity that cannot reach a display: the exit status is the same as for a cancel,
  // and the GTK warning on standard error is the one difference.
  const char* no_display =
      "echo '(zenity:4242): Gtk-WARNING **: 21:50:01.123: cannot open display: :0' >&2\nexit 1\n";
  struct Case {
    const char* name;
    const char* zenity;   // script body, or null for a missing zenity
    const char* kdialog;  // the same for kdialog
    const char* error;    // part of the failure text, or null for an install through sudo
    const char* dialogs;  // which dialogs were shown
    // Rows that leave these two out run with an X display and no Wayland display.
    const char* display = ":0";     // DISPLAY, or null for none
    const char* wayland = nullptr;  // WAYLAND_DISPLAY, or null for none
  };
  // Exit 1 counts as a cancel only if a display is set and no GTK warning was written. So "exit 1"
  // on :0 or wayland-0 ends the install, while the same status with neither variable set goes on
  // to kdialog and ends as "no password dialog could be shown". Another status, such as 5, also
  // moves on to kdialog.
  const Case cases[] = {
      {"zenity gives the password", "echo secret\n", "echo other\n", nullptr, "zenity"},
      {"zenity cancelled", "exit 1\n", "echo other\n", "cancelled", "zenity"},
      {"zenity cancelled, a message of its own on stderr", "echo 'Gtk-Message: 21:50:01.123: ok' >&2\nexit 1\n",
       "echo other\n", "cancelled", "zenity"},
      {"zenity missing", nullptr, "echo secret\n", nullptr, "kdialog"},
      {"zenity cannot open its window", no_display, "echo secret\n", nullptr, "zenity kdialog"},
      {"kdialog cancelled after zenity could not open its window", no_display, "exit 1\n", "cancelled",
       "zenity kdialog"},
      {"zenity fails otherwise", "exit 5\n", "echo secret\n", nullptr, "zenity kdialog"},
      {"zenity cancelled on Wayland", "exit 1\n", "echo other\n", "cancelled", "zenity", nullptr, "wayland-0"},
      {"no display: neither dialog can have been cancelled", "exit 1\n", "exit 1\n",
       "no password dialog could be shown", "zenity kdialog", nullptr},
      {"no dialog at all", nullptr, nullptr, "no password dialog could be shown", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Helpers of the previous row must go, or a row with a null dialog would still find the old
    // script; a leftover log would likewise count old calls.
    fs::remove_all(bin);
    fs::remove(log);
    // pkexec exits with 126 when the user dismisses its dialog, which sends every row on to the
    // password dialogs.
    helper("pkexec", "exit 126\n");
    helper("dpkg", "");
    helper("sudo", "read pw; echo \"sudo got $pw\" >> " + log.string() + "\n");
    if (c.zenity) helper("zenity", c.zenity);
    if (c.kdialog) helper("kdialog", c.kdialog);
    // Both variables are set or cleared for each row, so the result does not depend on the session
    // the tests run in.
    pelk::testing::ScopedEnv display("DISPLAY", c.display ? std::optional<std::string>(c.display) : std::nullopt);
    pelk::testing::ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland ? std::optional<std::string>(c.wayland) : std::nullopt);
    InstallCommands commands;
    commands.dpkg = bin / "dpkg";
    commands.pkexec = bin / "pkexec";
    commands.sudo = bin / "sudo";
    // The path is filled in even when the row has no such helper; a missing dialog is a path with
    // no file behind it.
    commands.zenity = bin / "zenity";
    commands.kdialog = bin / "kdialog";
    Status installed = install_deb_package("package bytes", commands);

    std::istringstream calls(slurp(log));
    std::string line, shown, sudo;
    while (std::getline(calls, line)) {
      std::string tool = line.substr(0, line.find(' '));
      // Tools are collected in call order, so "zenity kdialog" also proves that zenity was tried
      // first.
      if (tool == "zenity" || tool == "kdialog") shown += (shown.empty() ? "" : " ") + tool;
      // This is the line written by the body of the sudo script, not the one that logs its call.
      if (line.rfind("sudo got ", 0) == 0) sudo = line;
    }
    EXPECT_EQ(shown, c.dialogs);
    if (!c.error) {
      EXPECT_TRUE(installed) << installed.error().text;
      // Where kdialog should stay unused it would answer "other", so finding "secret" shows that
      // the password came from the right dialog.
      EXPECT_EQ(sudo, "sudo got secret");
      continue;
    }
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().text.find(c.error), std::string::npos) << installed.error().text;
    EXPECT_EQ(sudo, "") << "sudo must not run without a password";
  }
  // The dialogs carry the texts users see.
  fs::remove(log);
  // The last row left the directory with no dialog, so zenity is put back. It cancels, which is
  // enough here, since its logged arguments are what is examined.
  helper("zenity", "exit 1\n");
  // The values set inside the loop belonged to its rows, so a display is given again for this
  // call.
  pelk::testing::ScopedEnv display("DISPLAY", ":0");
  (void)install_deb_package("package bytes", InstallCommands{.dpkg = bin / "dpkg", .pkexec = bin / "pkexec",
                                                             .sudo = bin / "sudo", .zenity = bin / "zenity",
                                                             .kdialog = bin / "kdialog"});
  // The script logs its arguments joined by spaces, so the title and the prompt appear without
  // quotes even though each is a single argument.
  EXPECT_NE(slurp(log).find("zenity --password --title Authentication Required --text Enter your password to "
                            "install the update:"),
            std::string::npos)
      << slurp(log);
}

}  // namespace
}  // namespace pelk::desktop_update
