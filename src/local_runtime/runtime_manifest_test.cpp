/*
 * Drives read_manifest through real files in a temporary release tree and compares the manifest or
 * the error text it returns. Most tests build a tree with Current, then either change a good
 * manifest as a JSON value or write raw text for faults such a value cannot express, like repeated
 * keys or trailing bytes. Comparing whole messages pins the order of the checks as well as their
 * wording, because a case with two faults shows which one is reported. safe_resource is also
 * tested directly, links included.
 */
#include "local_runtime/runtime_manifest.h"

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "common/json.h"
#include "support/temp_dir.h"
#include "support/deep_json.h"

namespace pelk::local_runtime {
namespace {

using json::OJson;
using pelk::testing::TempDir;

// Makes the parent directories first, so a test can name a nested path at once. The stream closes
// within its statement, so the bytes are on file before anything reads them.
void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Parsed afresh on every call, so one case's change cannot reach the next. The entry paths match
// what Current creates, and there is no resourcePolicy: a test that wants one adds it.
OJson good_manifest() {
  return OJson::parse(R"({
    "schema": 2, "pelkVersion": "1.4.0", "platform": "linux", "arch": "x64",
    "entrypoints": {"server": "host/app/server.mjs", "pty": "host/app/pty.mjs", "web": "host/app/web",
                    "node": "host/node/bin/node", "pi": "host/pi/pi", "coreExtensions": "host/pi/extensions"}
  })");
}

// A `current` whose six entry points all exist.
struct Current {
  TempDir dir;
  // Four entries are empty files and two are directories, which is enough because safe_resource
  // asks only whether a path exists.
  Current() {
    for (const char* f : {"host/app/server.mjs", "host/app/pty.mjs", "host/node/bin/node", "host/pi/pi"})
      write(dir.path() / f, "");
    fs::create_directories(dir.path() / "host/app/web");
    fs::create_directories(dir.path() / "host/pi/extensions");
  }
  // Writes the value as given, wrong types and missing keys included, and replaces a manifest
  // written earlier.
  void manifest(const OJson& m) { write(dir.path() / "runtime-manifest.json", m.dump(2)); }
};

TEST(RuntimeManifest, WithoutPolicyTheDefaultsApply) {
  Current c;
  OJson m = good_manifest();
  // Unknown keys at the top and among the entry points must not disturb the reading.
  m["extra"] = {{"ignored", true}};
  m["entrypoints"]["future"] = "x";
  c.manifest(m);
  auto r = read_manifest(c.dir.path());
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->pelk_version, "1.4.0");
  EXPECT_EQ(r->entrypoints.core_extensions, "host/pi/extensions");
  // 8 * 1024 * 1024 bytes.
  EXPECT_EQ(r->resource_policy.logs.max_file_bytes, 8388608u);
  EXPECT_EQ(r->resource_policy.logs.retained_files, 2u);
  EXPECT_EQ(r->resource_policy.services.server.node_heap_mb, 1024u);
  EXPECT_EQ(r->resource_policy.services.pty.node_heap_mb, 512u);
}

// The zeros show that a written 0 is kept and not taken for "unset", which would bring back
// defaults such as 1024. The pty's 64 differs from its default 512 for the same reason, and the
// unknown "x" inside logs is ignored.
TEST(RuntimeManifest, AWholePolicyIsTakenAsWritten) {
  Current c;
  OJson m = good_manifest();
  m["pelkVersion"] = "1.4.0 ";
  m["resourcePolicy"] = OJson::parse(
      R"({"logs":{"maxFileBytes":0,"retainedFiles":0,"x":1},"services":{"server":{"nodeHeapMb":0},"pty":{"nodeHeapMb":64}}})");
  c.manifest(m);
  auto r = read_manifest(c.dir.path());
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->pelk_version, "1.4.0 ");  // kept with its blank
  EXPECT_EQ(r->resource_policy.logs.max_file_bytes, 0u);
  EXPECT_EQ(r->resource_policy.logs.retained_files, 0u);
  EXPECT_EQ(r->resource_policy.services.server.node_heap_mb, 0u);
  EXPECT_EQ(r->resource_policy.services.pty.node_heap_mb, 64u);
}

TEST(RuntimeManifest, FailuresComeInTheirOrder) {
  // Messages from the parsing stage carry the "parse packaged runtime manifest" prefix; those from
  // the later checks do not, so each expected text also tells which stage refused the manifest.
  struct Case {
    const char* name;
    std::function<void(OJson&)> change;
    std::string expected;  // the whole text; "{current}" stands for the directory
  } cases[] = {
      {"schema as text", [](OJson& m) { m["schema"] = "2"; },
       "parse packaged runtime manifest: invalid type for `schema`: expected an unsigned integer, found a string"},
      {"no pty", [](OJson& m) { m["entrypoints"].erase("pty"); },
       "parse packaged runtime manifest: missing field `pty`"},
      {"policy null", [](OJson& m) { m["resourcePolicy"] = nullptr; },
       "parse packaged runtime manifest: invalid type for `resourcePolicy`: expected an object, found null"},
      {"policy without services",
       [](OJson& m) { m["resourcePolicy"] = {{"logs", {{"maxFileBytes", 1}, {"retainedFiles", 1}}}}; },
       "parse packaged runtime manifest: missing field `services`"},
      {"negative heap",
       [](OJson& m) {
         // -1 is valid JSON, so the failure comes from reading the field and not from the parser.
         // Everything else in the policy is right, which leaves the server's heap as the only
         // possible cause.
         m["resourcePolicy"] = OJson::parse(
             R"({"logs":{"maxFileBytes":1,"retainedFiles":1},"services":{"server":{"nodeHeapMb":-1},"pty":{"nodeHeapMb":1}}})");
       },
       "parse packaged runtime manifest: invalid value for `nodeHeapMb`: -1 is negative, expected an unsigned integer"},
      // Parsing comes before every check, so a bad target does not hide a missing key.
      {"bad target and missing key",
       [](OJson& m) {
         m["platform"] = "Linux";
         m.erase("pelkVersion");
       },
       "parse packaged runtime manifest: missing field `pelkVersion`"},
      {"schema 1", [](OJson& m) { m["schema"] = 1; },
       "packaged runtime manifest is incomplete: it needs schema 2 and a pelkVersion"},
      {"schema 3 and bad target",
       [](OJson& m) {
         // Both values are wrong; the schema is checked before the target, so the target mismatch
         // is not mentioned.
         m["schema"] = 3;
         m["arch"] = "arm64";
       },
       "packaged runtime manifest is incomplete: it needs schema 2 and a pelkVersion"},
      {"blank version", [](OJson& m) { m["pelkVersion"] = " \t "; },
       "packaged runtime manifest is incomplete: it needs schema 2 and a pelkVersion"},
      {"platform case", [](OJson& m) { m["platform"] = "Linux"; },
       "packaged runtime target mismatch: Linux-x64 != linux-x64"},
      {"arch", [](OJson& m) { m["arch"] = "x86_64"; }, "packaged runtime target mismatch: linux-x86_64 != linux-x64"},
      // Target before entry points; then the entries in their order.
      {"target and bad entry",
       [](OJson& m) {
         m["arch"] = "arm64";
         m["entrypoints"]["server"] = "/etc/passwd";
       },
       "packaged runtime target mismatch: linux-arm64 != linux-x64"},
      {"absolute server", [](OJson& m) { m["entrypoints"]["server"] = "/etc/passwd"; },
       "unsafe packaged runtime path: /etc/passwd"},
      {"climbing pty", [](OJson& m) { m["entrypoints"]["pty"] = "host/../../outside.mjs"; },
       "unsafe packaged runtime path: host/../../outside.mjs"},
      {"missing web before unsafe node",
       [](OJson& m) {
         // Each entry goes through both its checks before the next one is looked at. The web entry
         // is only missing and the node entry is unsafe, yet web is reported because it comes
         // first.
         m["entrypoints"]["web"] = "host/app/missing";
         m["entrypoints"]["node"] = "../node";
       },
       "packaged runtime asset missing: {current}/host/app/missing"},
      {"missing core extensions", [](OJson& m) { m["entrypoints"]["coreExtensions"] = "host/pi/none"; },
       "packaged runtime asset missing: {current}/host/pi/none"},
  };
  for (const auto& k : cases) {
    // A new tree for each case, so no manifest or file carries over.
    Current c;
    OJson m = good_manifest();
    k.change(m);
    c.manifest(m);
    auto r = read_manifest(c.dir.path());
    ASSERT_FALSE(r.ok()) << k.name;
    std::string expected = k.expected;
    // The temporary directory's name is known only at run time, so the nine characters of the
    // marker are replaced here; cases without it are compared as they stand.
    if (auto at = expected.find("{current}"); at != std::string::npos)
      expected.replace(at, 9, c.dir.path().string());
    EXPECT_EQ(r.error().text, expected) << k.name;
  }
}

TEST(RuntimeManifest, TextFaultsAreParseFailures) {
  // Only the start of the message is given, since for trailing text and empty input the rest is
  // the parser's own wording. The first case also lacks every other required key, yet the repeat
  // is reported: duplicates are refused during the parse, before any field is read, even when both
  // values are equal.
  struct Case {
    const char* text;
    const char* starts;
  } cases[] = {
      {R"({"schema":2,"schema":2})", "parse packaged runtime manifest: duplicate field `schema`"},
      {"{} trailing", "parse packaged runtime manifest: "},
      {"[]", "parse packaged runtime manifest: invalid type for the manifest: expected an object"},
      {"", "parse packaged runtime manifest: "},
  };
  for (const auto& k : cases) {
    Current c;
    write(c.dir.path() / "runtime-manifest.json", k.text);
    auto r = read_manifest(c.dir.path());
    ASSERT_FALSE(r.ok()) << k.text;
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(r.error().text.rfind(k.starts, 0), 0u) << r.error().text;
  }
}

TEST(RuntimeManifest, OnlyAKnownKeyGivenTwiceMakesItUnreadable) {
  // "@top", "@entry", "@logs" and "@pty" mark where a case puts its text (with a comma).
  const std::string base =
      R"({"schema":2,"pelkVersion":"1.4.0","platform":"linux","arch":"x64",@top)"
      R"("entrypoints":{"server":"host/app/server.mjs","pty":"host/app/pty.mjs","web":"host/app/web",@entry)"
      R"("node":"host/node/bin/node","pi":"host/pi/pi","coreExtensions":"host/pi/extensions"},)"
      R"("resourcePolicy":{"logs":{@logs"maxFileBytes":1,"retainedFiles":1},)"
      R"("services":{"server":{"nodeHeapMb":1},"pty":{@pty"nodeHeapMb":7}}}})";
  // The cases that read repeat unknown keys at several depths. One repeats "schema" and
  // "entrypoints" inside an unknown object, which shows that a key is known by its full path and
  // not by its name. The cases that fail repeat one known key each, at every level where the
  // manifest has known keys down to nodeHeapMb.
  struct Case {
    const char* mark;
    const char* text;
    const char* error;  // null: reads
  } cases[] = {
      {"@top", R"("extra":1,"extra":[2],)", nullptr},
      {"@top", R"("extra":{"a":1,"a":{"b":1,"b":2}},)", nullptr},
      {"@top", R"("extra":{"schema":1,"schema":2,"entrypoints":{},"entrypoints":{}},)", nullptr},
      {"@entry", R"("future":"x","future":"y",)", nullptr},
      {"@logs", R"("x":1,"x":2,)", nullptr},
      {"@pty", R"("extra":[{"nodeHeapMb":1,"nodeHeapMb":2}],)", nullptr},
      {"@top", R"("pelkVersion":"9.9.9",)", "parse packaged runtime manifest: duplicate field `pelkVersion`"},
      {"@top", R"("entrypoints":{},)", "parse packaged runtime manifest: duplicate field `entrypoints`"},
      {"@top", R"("resourcePolicy":null,)", "parse packaged runtime manifest: duplicate field `resourcePolicy`"},
      {"@entry", R"("server":"host/app/server.mjs",)", "parse packaged runtime manifest: duplicate field `server`"},
      {"@logs", R"("retainedFiles":1,)", "parse packaged runtime manifest: duplicate field `retainedFiles`"},
      {"@pty", R"("nodeHeapMb":7,)", "parse packaged runtime manifest: duplicate field `nodeHeapMb`"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    std::string text = base;
    // All four marks must go, or the text would not be JSON: the case's own mark becomes its text
    // and the others become nothing. For example, the last case turns the pty object into
    // {"nodeHeapMb":7,"nodeHeapMb":7}.
    for (const char* mark : {"@top", "@entry", "@logs", "@pty"}) {
      auto at = text.find(mark);
      text.replace(at, std::string_view(mark).size(), std::string_view(mark) == k.mark ? k.text : "");
    }
    Current c;
    write(c.dir.path() / "runtime-manifest.json", text);
    auto r = read_manifest(c.dir.path());
    if (!k.error) {
      ASSERT_TRUE(r.ok()) << r.error().text;
      // 7 occurs only in the pty's real policy, so this also shows that the nodeHeapMb values of 1
      // and 2 nested under "extra" were not picked up.
      EXPECT_EQ(r->resource_policy.services.pty.node_heap_mb, 7u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, k.error);
    }
  }
}

TEST(RuntimeManifest, AnUnreadableFileNamesItsPath) {
  TempDir dir;
  auto r = read_manifest(dir.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text,
            "read " + (dir.path() / "runtime-manifest.json").string() + ": No such file or directory (os error 2)");
  // Adding the "read" context keeps the kind of the cause, so a caller can still tell a missing
  // manifest from a broken one.
  EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
}

TEST(SafeResource, ResolvesOnlyExistingEntriesInside) {
  Current c;
  const fs::path cur = c.dir.path();
  // A relative link target is resolved from the link's own directory, where "nowhere" does not
  // exist.
  fs::create_symlink("nowhere", cur / "dangling");
  // Leads to host/app, so an entry can pass through a link to a real file.
  fs::create_symlink("host/app", cur / "linked-dir");
  // Accepted paths come back as joined, not normalised: "." parts stay and linked-dir is not
  // replaced by its target. A ".." is refused even in host/app/../app/server.mjs, which would end
  // inside the directory, while the dangling link passes the path rules and fails only on
  // existence.
  struct Case {
    const char* entry;
    std::string expected;  // the joined path, or the error text
    bool ok;
  } cases[] = {
      {"host/app/server.mjs", (cur / "host/app/server.mjs").string(), true},
      {"./host/app/pty.mjs", (cur / "./host/app/pty.mjs").string(), true},
      {"host/./app/web", (cur / "host/./app/web").string(), true},
      {"linked-dir/pty.mjs", (cur / "linked-dir/pty.mjs").string(), true},
      {"..", "unsafe packaged runtime path: ..", false},
      {"host/app/../app/server.mjs", "unsafe packaged runtime path: host/app/../app/server.mjs", false},
      {"/bin/sh", "unsafe packaged runtime path: /bin/sh", false},
      {"dangling", "packaged runtime asset missing: " + (cur / "dangling").string(), false},
      {"host/none.mjs", "packaged runtime asset missing: " + (cur / "host/none.mjs").string(), false},
  };
  for (const auto& k : cases) {
    auto r = safe_resource(cur, k.entry);
    // Fatal on purpose: the next line reads the value or the error depending on k.ok, so the two
    // must agree first.
    ASSERT_EQ(r.ok(), k.ok) << k.entry;
    EXPECT_EQ(k.ok ? r->string() : r.error().text, k.expected) << k.entry;
  }
  EXPECT_EQ(safe_resource(cur, "host/none.mjs").error().kind, ErrorKind::NotFound);
}

TEST(RuntimeManifest, DeepNestingIsAParseFailure) {
  const std::string deep = pelk::testing::deeply_nested();
  // The deep value is the whole document, then the value of a known key, then that of an unknown
  // one. All three give the same error: ignored values are still parsed, and the depth limit
  // strikes before the second text could fail for its missing pelkVersion or the type of its
  // entrypoints.
  for (const std::string& text : {deep, R"({"schema":2,"entrypoints":)" + deep + "}", R"({"extra":)" + deep + "}"}) {
    Current c;
    write(c.dir.path() / "runtime-manifest.json", text);
    auto r = read_manifest(c.dir.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, std::string("parse packaged runtime manifest: ") + pelk::testing::kTooDeep);
  }
}

}  // namespace
}  // namespace pelk::local_runtime
