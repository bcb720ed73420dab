/*
 * Checks the path, version and channel rules against environments given as maps and against small
 * trees in temporary directories. Rules that need no disk run as tables: an input, then the
 * expected value or exact error text. Tests of an installed runtime start from Current, a complete
 * `current` directory, and then alter part of it. Tests of cached archives set modification times
 * by hand, since files written within one test would otherwise carry nearly equal ones.
 */
#include "bootstrap/runtime_root.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/deep_json.h"

namespace pelk::bootstrap {
namespace {

using pelk::testing::TempDir;

// The lambda owns its map, so the lookup outlives the caller's variables. A name absent from the
// map answers none, while a name mapped to the empty text answers that text; the two lead to
// different roots.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Parent directories come first because ofstream cannot create them. An existing file is
// truncated, which is how Current::manifest replaces a manifest.
void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Sets a file's (or link's own) modification time to whole seconds since the epoch.
void set_mtime(const fs::path& path, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  // AT_SYMLINK_NOFOLLOW stamps the link itself; following the dangling link used below would fail
  // with ENOENT. A failed ASSERT leaves only this helper, so the calling test would go on with the
  // wrong time.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A set PELK_RUNTIME_ROOT wins even when it is empty, relative or ends in a space. Only an unset
// one falls back to HOME, and with both unset the call fails.
TEST(RuntimeRoot, ComesFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* root;  // null: fails
  } cases[] = {
      {{{"PELK_RUNTIME_ROOT", "/srv/pelk "}, {"HOME", "/home/u"}}, "/srv/pelk "},
      {{{"PELK_RUNTIME_ROOT", ""}}, ""},
      {{{"PELK_RUNTIME_ROOT", "relative/dir"}}, "relative/dir"},
      {{{"HOME", "/home/u"}}, "/home/u/.pelk/runtime"},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    auto root = runtime_root(env_of(c.env));
    if (c.root) {
      ASSERT_TRUE(root.ok()) << root.error().text;
      EXPECT_EQ(root->string(), c.root);
    } else {
      ASSERT_FALSE(root.ok());
      EXPECT_EQ(root.error().text, "HOME is not set");
      EXPECT_EQ(root.error().kind, ErrorKind::Other);
    }
  }
}

TEST(RuntimeRoot, ReadsTheProcessEnvironment) {
  // The test changes the environment of the whole process, so HOME is saved before it is replaced.
  // PELK_RUNTIME_ROOT is removed once read, because it takes precedence and would hide the HOME
  // default checked next.
  const auto home = process_env("HOME");
  ::setenv("PELK_RUNTIME_ROOT", "/from/process", 1);
  EXPECT_EQ(runtime_root()->string(), "/from/process");
  ::unsetenv("PELK_RUNTIME_ROOT");
  ::setenv("HOME", "/home/p", 1);
  EXPECT_EQ(runtime_root()->string(), "/home/p/.pelk/runtime");
  ::setenv("PELK_UPDATE_CHANNEL", "beta", 1);
  EXPECT_EQ(channel(), "beta");
  ::unsetenv("PELK_UPDATE_CHANNEL");
  EXPECT_EQ(channel(), "stable");
  if (home) ::setenv("HOME", home->c_str(), 1);
}

// The byte 0xff cannot occur in UTF-8, so that value is treated like an unset one, while C3 A9 is
// a valid two-byte character and passes.
TEST(Channel, IsTheVariableUnchangedWhenValid) {
  struct Case {
    std::optional<std::string> value;
    std::string channel;
  } cases[] = {
      {" beta ", " beta "},
      {"", ""},
      {std::nullopt, "stable"},
      {std::string("be\xff" "ta"), "stable"},
      {std::string("\xc3\xa9t\xc3\xa9"), "\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env;
    // A case without a value leaves the variable out of the map, which means unset; storing an
    // empty text would repeat the case before it.
    if (c.value) env["PELK_UPDATE_CHANNEL"] = *c.value;
    EXPECT_EQ(channel(env_of(env)), c.channel);
  }
}

// The length limit is tested on both sides: 64 characters pass and 65 do not. The last case fails
// because both bytes of its non-ASCII letter lie outside the permitted set.
TEST(SafeVersion, AcceptsOnlyShortPlainVersions) {
  const std::string v64(64, '7');
  const std::string v65(65, '7');
  struct Case {
    std::string version;
    bool ok;
  } cases[] = {
      {"1.2.3", true},
      {"1.2.3-beta.1+build_7", true},
      {v64, true},
      {"", false},
      {v65, false},
      {"1.2/3", false},
      {"../x", false},
      {"1.2 3", false},
      {"1.2.\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    auto r = safe_version(c.version);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.version;
      EXPECT_EQ(*r, c.version);
    } else {
      ASSERT_FALSE(r.ok()) << c.version;
      EXPECT_EQ(r.error().text, "unsafe release version: " + c.version);
    }
  }
}

TEST(ArtifactCachePath, NamesOneArchivePerVersionAndKind) {
  struct Case {
    const char* version;
    const char* kind;
    const char* expected;  // path under the root, or the error text
    bool ok;
  } cases[] = {
      {"1.4.0", "runtime", "/r/artifacts/pelk-1.4.0-runtime.tar.gz", true},
      {"1.4.0", "browsers", "/r/artifacts/pelk-1.4.0-browsers.tar.gz", true},
      {"1.4.0", "extras", "unsupported artifact kind: extras", false},
      {"1.4.0", "", "unsupported artifact kind: ", false},
      // The version is judged before the kind.
      {"../1", "extras", "unsafe release version: ../1", false},
      {"", "runtime", "unsafe release version: ", false},
  };
  for (const auto& c : cases) {
    auto r = artifact_cache_path("/r", c.version, c.kind);
    // This must be an ASSERT: the next line reads the path or the error according to c.ok, and the
    // result holds only one of them.
    ASSERT_EQ(r.ok(), c.ok) << c.version << " " << c.kind;
    EXPECT_EQ(c.ok ? r->string() : r.error().text, c.expected);
  }
}

// The expected paths are spelled out in full, so a change to one directory or suffix shows up
// here. Later runs look for files by these names, and a renamed entry would leave existing files
// unseen.
TEST(Layout, NamesEveryEntryUnderTheRoot) {
  const fs::path r = "/r";
  std::pair<fs::path, const char*> cases[] = {
      {artifact_partial_path(r, "1.0", "runtime"), "/r/artifacts/pelk-1.0-runtime.tar.part"},
      {install_staging_dir(r, "1.0"), "/r/staging/pelk-1.0"},
      {repair_staging_dir(r, "1.0"), "/r/staging/pelk-1.0-repair"},
      {browser_staging_dir(r, "1.0", 42), "/r/staging/browsers-pelk-1.0-42"},
      {journal_path(r, "1.0"), "/r/transactions/pelk-1.0.json"},
      {trust_state_path(r), "/r/update/trust-state.json"},
      {desktop_state_path(r), "/r/update/desktop-state.json"},
      {readiness_path(r), "/r/browsers/readiness.json"},
      {browser_payload_dir(r, "1.0"), "/r/browsers/pelk-1.0"},
      {locks_dir(r), "/r/locks"},
      {install_metrics_path(r), "/r/install-metrics.json"},
      {activation_path(r), "/r/update-activation.json"},
      {version_dir(r, "1.0"), "/r/versions/pelk-1.0"},
      {runtime_manifest_path(current_dir(r)), "/r/current/runtime-manifest.json"},
      {node_binary("/rel"), "/rel/host/node/bin/node"},
      {installer_script("/rel"), "/rel/host/app/scripts/bootstrap-packaged-runtime.mjs"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(path.string(), expected);
}

// A `current` directory that passes every readiness step until a case breaks one.
struct Current {
  TempDir dir;
  fs::path root() const { return dir.path(); }
  fs::path current() const { return current_dir(dir.path()); }

  void manifest(std::string_view text) { write(runtime_manifest_path(current()), text); }
  // The version goes into the JSON unescaped, so callers pass text already in JSON string form.
  // The entry points are empty and node gets no execute bit: the readiness tests rely on these
  // being files, not on content or mode.
  void complete(std::string_view version = "2.0.1") {
    manifest(R"({"schema":7,"pelkVersion":")" + std::string(version) +
             R"(","entrypoints":{"server":"host/app/server.mjs","pty":"host/app/pty.mjs"}})");
    write(node_binary(current()), "#!/bin/sh\n");
    write(current() / "host/app/server.mjs", "");
    write(current() / "host/app/pty.mjs", "");
  }
};

// JSON decoding comes before trimming: a space, an escaped tab, 2.0.1 and the wide space U+3000
// leave 2.0.1, so trimming goes beyond ASCII white space.
TEST(InstalledRuntime, ACompleteCurrentIsReadyWhateverItsSchema) {
  Current c;
  c.complete(" \\t2.0.1\u3000");  // JSON escape for the tab
  EXPECT_EQ(installed_version(c.root()), "2.0.1");
  EXPECT_TRUE(runtime_ready(c.root()));
}

// The expected version tells two kinds of break apart. A manifest refused as a whole gives no
// version, even when the version itself is legible, as with the missing pty entry. When only a
// file is missing or of the wrong type, the version is still 2.0.1, and status_of can use it to
// pick the repair archive.
TEST(InstalledRuntime, EachBrokenStepMakesItNotReady) {
  struct Case {
    const char* name;
    std::function<void(Current&)> breakit;
    std::optional<std::string> version;  // the installed version after the break
  } cases[] = {
      {"no manifest", [](Current& c) { fs::remove(runtime_manifest_path(c.current())); }, std::nullopt},
      {"not JSON", [](Current& c) { c.manifest("{"); }, std::nullopt},
      {"not an object", [](Current& c) { c.manifest("[]"); }, std::nullopt},
      {"blank version",
       [](Current& c) { c.manifest(R"({"pelkVersion":"  ","entrypoints":{"server":"host/app/server.mjs","pty":"host/app/pty.mjs"}})"); },
       std::nullopt},
      {"no pty entry", [](Current& c) { c.manifest(R"({"pelkVersion":"2.0.1","entrypoints":{"server":"host/app/server.mjs"}})"); },
       std::nullopt},
      {"deeply nested",
       [](Current& c) { c.manifest(R"({"pelkVersion":"2.0.1","x":)" + testing::deeply_nested() + "}"); },
       std::nullopt},
      {"version given twice",
       [](Current& c) {
         // The two values agree, yet the manifest is refused: repeating pelkVersion is itself the
         // error.
         c.manifest(R"({"pelkVersion":"2.0.1","pelkVersion":"2.0.1","entrypoints":{"server":"host/app/server.mjs","pty":"host/app/pty.mjs"}})");
       },
       std::nullopt},
      {"version not a string",
       [](Current& c) { c.manifest(R"({"pelkVersion":2,"entrypoints":{"server":"host/app/server.mjs","pty":"host/app/pty.mjs"}})"); },
       std::nullopt},
      {"no node", [](Current& c) { fs::remove(node_binary(c.current())); }, "2.0.1"},
      {"dangling node link",
       [](Current& c) {
         // The real file goes first, since a symlink cannot be created over an existing name.
         fs::remove(node_binary(c.current()));
         fs::create_symlink("missing-node", node_binary(c.current()));
       },
       "2.0.1"},
      {"server is a directory",
       [](Current& c) {
         // The path still exists but is no regular file, so a bare existence check would not
         // notice this break.
         fs::remove(c.current() / "host/app/server.mjs");
         fs::create_directory(c.current() / "host/app/server.mjs");
       },
       "2.0.1"},
      {"pty missing", [](Current& c) { fs::remove(c.current() / "host/app/pty.mjs"); }, "2.0.1"},
  };
  for (const auto& k : cases) {
    // A new tree for each case keeps one break from carrying over into the next.
    Current c;
    c.complete();
    k.breakit(c);
    EXPECT_FALSE(runtime_ready(c.root())) << k.name;
    EXPECT_EQ(installed_version(c.root()), k.version) << k.name;
  }
}

TEST(InstalledRuntime, UnknownKeysGivenTwiceAreIgnored) {
  Current c;
  c.complete();
  // Keys repeat at the top level, inside x and inside entrypoints, but none of them is one the
  // runtime check needs, unlike the repeated pelkVersion above.
  c.manifest(R"({"x":1,"x":{"y":1,"y":2},"pelkVersion":"2.0.1",)"
             R"("entrypoints":{"web":"a","web":"b","server":"host/app/server.mjs","pty":"host/app/pty.mjs"}})");
  EXPECT_EQ(installed_version(c.root()), "2.0.1");
  EXPECT_TRUE(runtime_ready(c.root()));
}

TEST(InstalledRuntime, LinksToExistingFilesCount) {
  Current c;
  c.complete();
  write(c.root() / "real-node", "");
  fs::remove(node_binary(c.current()));
  // This link is absolute and leaves `current`; the pty link below is relative and resolves beside
  // itself, to host/app/server.mjs.
  fs::create_symlink(c.root() / "real-node", node_binary(c.current()));
  fs::remove(c.current() / "host/app/pty.mjs");
  fs::create_symlink("server.mjs", c.current() / "host/app/pty.mjs");
  EXPECT_TRUE(runtime_ready(c.root()));
}

// Prefix "pelk-" and suffix "-runtime.tar.gz" may not overlap: together they need 20 characters,
// so pelk-runtime.tar.gz with 19 is no candidate, while pelk--runtime.tar.gz with exactly 20 names
// the empty version.
TEST(NewestCachedRuntime, PicksTheNewestRuntimeArchive) {
  TempDir dir;
  const fs::path artifacts = artifacts_dir(dir.path());
  struct Entry {
    const char* name;
    time_t mtime;
  } entries[] = {
      {"pelk-1.0.0-runtime.tar.gz", 1000},
      {"pelk-1.1.0-runtime.tar.gz", 2000},
      // None of these is a candidate, however new.
      {"pelk-1.2.0-runtime.tar.part", 9000},
      {"pelk-1.2.0-browsers.tar.gz", 9000},
      {"pelk-runtime.tar.gz", 9000},
      {"xpelk-1.3.0-runtime.tar.gz", 9000},
  };
  for (const auto& e : entries) {
    write(artifacts / e.name, "x");
    // The time is set after the write, because writing stamps the file with the current time.
    set_mtime(artifacts / e.name, e.mtime);
  }
  EXPECT_EQ(newest_cached_runtime_version(dir.path()), "1.1.0");

  // The link's own time counts, and a dangling link is still a candidate.
  fs::create_symlink("nowhere", artifacts / "pelk-1.5.0-runtime.tar.gz");
  set_mtime(artifacts / "pelk-1.5.0-runtime.tar.gz", 3000);
  EXPECT_EQ(newest_cached_runtime_version(dir.path()), "1.5.0");

  // The empty version is a candidate; artifact_cache_path refuses it later.
  write(artifacts / "pelk--runtime.tar.gz", "x");
  set_mtime(artifacts / "pelk--runtime.tar.gz", 4000);
  EXPECT_EQ(newest_cached_runtime_version(dir.path()), "");
  EXPECT_FALSE(artifact_cache_path(dir.path(), "", "runtime").ok());
}

// Covers a missing artifacts directory and then one that holds only a browsers archive; both
// answer none, not an error.
TEST(NewestCachedRuntime, NoneWithoutArchives) {
  TempDir dir;
  EXPECT_EQ(newest_cached_runtime_version(dir.path()), std::nullopt);
  fs::create_directories(artifacts_dir(dir.path()));
  write(artifacts_dir(dir.path()) / "pelk-1.0-browsers.tar.gz", "");
  EXPECT_EQ(newest_cached_runtime_version(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace pelk::bootstrap
