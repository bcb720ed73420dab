/*
 * Builds small runtime trees in temporary directories and checks what status_of and
 * bootstrap_status report for them. The helpers lay out files by literal path, so these tests also
 * pin the names that the production helpers produce. Only the command test goes through the
 * process environment.
 */
#include "bootstrap/status.h"

#include <stdlib.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace pelk::bootstrap {
namespace {
namespace fs = std::filesystem;
namespace br = browser_readiness;
using pelk::testing::TempDir;

// Files made here get no execute bit, so write_manifest finds no executable in the browser test
// and lists the regular files instead.
void put(const fs::path& p, const std::string& bytes = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << bytes;
}

// A runtime in `current` of the given version; `complete` false leaves the server out.
void install_current(const fs::path& root, const std::string& version, bool complete = true) {
  fs::path cur = root / "current";
  put(cur / "runtime-manifest.json",
      R"({"schema":2,"pelkVersion":")" + version +
          R"(","entrypoints":{"server":"host/app/server.mjs","pty":"host/app/pty.mjs"}})");
  put(cur / "host" / "node" / "bin" / "node");
  put(cur / "host" / "app" / "pty.mjs");
  // The manifest names the server either way, so leaving the file out keeps the version readable
  // but makes the runtime not ready.
  if (complete) put(cur / "host" / "app" / "server.mjs");
}

void cache(const fs::path& root, const std::string& version) {
  put(root / "artifacts" / ("pelk-" + version + "-runtime.tar.gz"));
}

TEST(Status, NothingInstalled) {
  TempDir dir;
  fs::create_directories(dir.path() / "artifacts");
  BootstrapStatus s = status_of(dir.path(), "stable");
  json::OJson j = to_json(s);
  // The time comes from the clock, so it is taken from the answer and put into the expected text;
  // the rest must match byte for byte, key order included.
  int64_t at = j["browsers"]["updatedAtMs"].get<int64_t>();
  EXPECT_GT(at, 0);
  EXPECT_EQ(json::dump_compact(j),
            R"({"ready":false,"launchable":false,"installedVersion":null,"runtimeRoot":")" + dir.path().string() +
                R"(","channel":"stable","repairable":false,"browsers":{"schema":1,"version":"","state":"preparing",)"
                R"("message":"Preparing browser features","attempts":0,"updatedAtMs":)" + std::to_string(at) + "}}");
}

// A cached version counts only when none is installed: with 1.0.0 broken and just 2.0.0 cached,
// nothing is repairable. Both 1/0 and the empty version are refused by artifact_cache_path.
TEST(Status, ReadinessAndRepairCandidate) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> setup;
    bool ready;
    std::optional<std::string> installed;
    bool repairable;
  } cases[] = {
      {"only a cached archive", [](const fs::path& r) { cache(r, "1.0.0"); }, false, std::nullopt, true},
      {"broken runtime, its archive cached",
       [](const fs::path& r) { install_current(r, "1.0.0", false); cache(r, "1.0.0"); }, false, "1.0.0", true},
      {"broken runtime, only another version cached",
       [](const fs::path& r) { install_current(r, "1.0.0", false); cache(r, "2.0.0"); }, false, "1.0.0", false},
      {"ready runtime, archive cached", [](const fs::path& r) { install_current(r, "1.0.0"); cache(r, "1.0.0"); },
       true, "1.0.0", false},
      {"installed version unfit for a file name", [](const fs::path& r) { install_current(r, "1/0", false); },
       false, "1/0", false},
      {"cached archive with an empty version", [](const fs::path& r) { cache(r, ""); }, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.setup(dir.path());
    BootstrapStatus s = status_of(dir.path(), "stable");
    EXPECT_EQ(s.ready, c.ready) << c.name;
    EXPECT_EQ(s.launchable, c.ready) << c.name;
    EXPECT_EQ(s.installed_version, c.installed) << c.name;
    EXPECT_EQ(s.repairable, c.repairable) << c.name;
    EXPECT_EQ(s.browsers.version, c.installed.value_or("")) << c.name;
  }
}

TEST(Status, BrowsersOfTheInstalledVersionAreVerified) {
  TempDir dir;
  install_current(dir.path(), "1.0.0");
  fs::path payload = br::browser_root(dir.path(), "1.0.0");
  put(payload / "chrome", "binary");
  ASSERT_TRUE(br::write_manifest(payload, "1.0.0").ok());
  // An error is recorded first, to show that a payload which verifies overrides the stored state.
  ASSERT_TRUE(br::mark(dir.path(), "1.0.0", br::BrowserState::Error, "Browser features are unavailable: x").ok());
  BootstrapStatus s = status_of(dir.path(), "stable");
  EXPECT_EQ(s.browsers.state, br::BrowserState::Ready);
  EXPECT_EQ(s.browsers.message, "Browser features are ready");
  // "damaged" has 7 bytes against the 6 listed for "binary", so the size check refuses it. The
  // stored Error then shows again, because status_of never rewrote the record.
  put(payload / "chrome", "damaged");
  EXPECT_EQ(status_of(dir.path(), "stable").browsers.state, br::BrowserState::Error);
}

TEST(Status, CommandReadsTheEnvironment) {
  TempDir dir;
  install_current(dir.path(), " 2.0.1 ");
  ::setenv("PELK_RUNTIME_ROOT", dir.path().c_str(), 1);
  ::setenv("PELK_UPDATE_CHANNEL", "beta", 1);
  auto answer = bootstrap_status();
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ((*answer)["channel"], "beta");
  EXPECT_EQ((*answer)["installedVersion"], "2.0.1");
  EXPECT_EQ((*answer)["ready"], true);

  ::unsetenv("PELK_RUNTIME_ROOT");
  // HOME must go too, or the root would fall back to it. It is put back before the ASSERT, which
  // could end the test early.
  std::string home = ::getenv("HOME") ? ::getenv("HOME") : "";
  ::unsetenv("HOME");
  auto rejected = bootstrap_status();
  if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("PELK_UPDATE_CHANNEL");
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error().text, "HOME is not set");
}

TEST(Status, RootTextReplacesInvalidUtf8) {
  TempDir dir;
  // 0xFF is not valid UTF-8 and becomes U+FFFD, the bytes EF BF BD. The directory is never
  // created, so a missing root still gets a status.
  fs::path root = dir.path() / "r\xFF";
  EXPECT_EQ(status_of(root, "stable").runtime_root, dir.path().string() + "/r\xEF\xBF\xBD");
}

}  // namespace
}  // namespace pelk::bootstrap
