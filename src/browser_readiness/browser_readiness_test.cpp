/*
 * Drives the readiness record and the payload check against real files, each test or table case in
 * its own temporary directory. Record tests go through write, mark or raw text on disk and come
 * back through read or effective_state, so they check the stored bytes as well as the returned
 * value. Payload tests unpack a small fake browser, let write_manifest hash it, then damage it and
 * ask browsers_installed. The order matters there: files first, manifest second, damage last. The
 * later tests cover threads sharing one record, an outcome that arrives after another version took
 * the record over, and a disk that refuses to sync.
 */
#include "browser_readiness/browser_readiness.h"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "common/clock.h"
#include "support/temp_dir.h"
#include "support/failing_sync.h"

namespace pelk::browser_readiness {
namespace {
namespace fs = std::filesystem;
using pelk::testing::TempDir;
using State = BrowserState;

// The digest only has to look like one: the artifact is stored, carried over and compared here,
// never downloaded or verified.
const BrowserArtifactRef kArtifact{"https://example.test/browsers.tar.gz", std::string(64, 'a'), 4096};

// Missing parent directories are made first, so callers can name deep paths. The temporary stream
// closes at the end of its statement, so the bytes are written before chmod runs, and chmod sets
// the exact mode whatever the umask is. An execute bit in the mode decides whether write_manifest
// treats the file as an executable.
void put(const fs::path& p, const std::string& bytes, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  ::chmod(p.c_str(), mode);
}

// A verified payload for the version: one executable among data files.
void install_payload(const fs::path& root, const std::string& version) {
  fs::path dir = browser_root(root, version);
  put(dir / "chrome-linux" / "chrome", "#!/bin/sh\necho browser\n", 0755);
  put(dir / "chrome-linux" / "resources.pak", "resources");
  // Must come after both files, because the manifest records the sizes and digests found on disk
  // at this moment. Only chrome is listed, since a payload with an executable leaves its data
  // files out. A failed assertion here returns from this helper only; the calling test goes on.
  ASSERT_TRUE(write_manifest(dir, version).ok());
}

// Bypasses write, so that records which write would never produce can be put on disk.
void store(const fs::path& root, const std::string& text) { put(readiness_path(root), text); }

TEST(Readiness, NothingStoredReadsPreparingAndWritesNothing) {
  TempDir dir;
  // Taken before the call, as a lower bound for the time in the record made up on the spot.
  const int64_t before = static_cast<int64_t>(unix_now_ms());
  BrowserReadiness r = effective_state(dir.path(), "1.0.0");
  EXPECT_EQ(r.schema, 1u);
  EXPECT_EQ(r.version, "1.0.0");
  EXPECT_EQ(r.state, State::Preparing);
  EXPECT_EQ(r.message, "Preparing browser features");
  EXPECT_EQ(r.attempts, 0u);
  EXPECT_GE(r.updated_at_ms, before);
  EXPECT_FALSE(r.artifact.has_value());
  // An absent artifact leaves its key out altogether instead of writing null.
  EXPECT_EQ(json::dump_compact(to_json(r)).find("artifact"), std::string::npos);
  // Even the directory must not appear: asking for the state is a pure read.
  EXPECT_FALSE(fs::exists(dir.path() / "browsers"));
}

TEST(Readiness, StoredBytesAndCompactForm) {
  TempDir dir;
  BrowserReadiness r = BrowserReadiness::make("1.2.3", State::Error, "No verified browser download is available yet");
  r.attempts = 2;
  r.updated_at_ms = 1700000000123;
  r.artifact = kArtifact;
  ASSERT_TRUE(write(dir.path(), r).ok());
  // Compared byte for byte, which fixes the key order, the two-space indent and the lack of a
  // final newline.
  EXPECT_EQ(files::read_file(dir.path() / "browsers" / "readiness.json").value(),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"version\": \"1.2.3\",\n"
            "  \"state\": \"error\",\n"
            "  \"message\": \"No verified browser download is available yet\",\n"
            "  \"attempts\": 2,\n"
            "  \"updatedAtMs\": 1700000000123,\n"
            "  \"artifact\": {\n"
            "    \"url\": \"https://example.test/browsers.tar.gz\",\n"
            "    \"sha256\": \"" + std::string(64, 'a') + "\",\n"
            "    \"sizeBytes\": 4096\n"
            "  }\n"
            "}");
  EXPECT_EQ(read(dir.path()), r);
  // The first 40 characters end just after the "e" of "error", enough to show the same key order
  // with no white space.
  EXPECT_EQ(json::dump_compact(to_json(r)).substr(0, 40), R"({"schema":1,"version":"1.2.3","state":"e)");
}

TEST(Readiness, ReadingRules) {
  // Left without its closing brace so that each case can append its own ending. The negative time
  // is deliberate: updatedAtMs is signed and -5 must be readable.
  const std::string head = R"({"schema":1,"version":"1.0.0","state":"ready","message":"m","attempts":1,"updatedAtMs":-5)";
  struct Case {
    std::string text;
    bool readable;
  } cases[] = {
      {head + "}", true},
      {head + R"(,"artifact":null,"extra":true})", true},
      {head + R"(,"artifact":{"url":"u","sha256":"s","sizeBytes":1}})", true},
      {head + R"(,"artifact":{"url":"u","sha256":"s"}})", false},
      {head + R"(,"state":"ready"})", false},
      {R"({"schema":1,"version":"1.0.0","state":"finished","message":"m","attempts":1,"updatedAtMs":0})", false},
      {R"({"schema":1,"version":"1.0.0","state":"ready","message":"m","updatedAtMs":0})", false},
      {R"({"schema":1,"version":"1.0.0","state":"ready","message":"m","attempts":-1,"updatedAtMs":0})", false},
      {R"({"schema":2,"version":"1.0.0","state":"ready","message":"m","attempts":1,"updatedAtMs":0})", false},
      {"{", false},
  };
  // A null artifact counts as absent and unknown keys are ignored, but an incomplete artifact, a
  // repeated key, an unknown state, and a missing or negative attempts each make the whole record
  // unreadable. Schema 2 is refused by read itself, as parse_readiness does not check it.
  for (const auto& c : cases) {
    TempDir dir;
    store(dir.path(), c.text);
    EXPECT_EQ(read(dir.path()).has_value(), c.readable) << c.text;
  }
}

TEST(Readiness, MarkCountsAttemptsAndKeepsTheArtifact) {
  TempDir dir;
  const fs::path root = dir.path();
  auto first = mark(root, "1.0.0", State::Preparing, kPreparingMessage, kArtifact);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->attempts, 1u);
  // Only "preparing" raises the count: the two markings give 1 and 2, and the error and ready
  // markings that follow both stay at 2.
  EXPECT_EQ(mark(root, "1.0.0", State::Preparing, kPreparingMessage)->attempts, 2u);
  auto error = mark(root, "1.0.0", State::Error, "Browser features are unavailable: x");
  ASSERT_TRUE(error.ok());
  EXPECT_EQ(error->attempts, 2u);
  EXPECT_EQ(error->artifact, kArtifact);  // kept without a new one
  EXPECT_EQ(mark(root, "1.0.0", State::Ready, kReadyMessage)->attempts, 2u);
  EXPECT_EQ(read(root)->state, State::Ready);

  // Another version starts over, without the first version's download.
  auto other = mark(root, "2.0.0", State::Preparing, kPreparingMessage);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->attempts, 1u);
  EXPECT_FALSE(other->artifact.has_value());
  // A new version starts from zero and "unavailable" adds nothing, so the count stays 0 although
  // the previous record had 1.
  EXPECT_EQ(mark(root, "3.0.0", State::Unavailable, kNoBuildMessage)->attempts, 0u);
}

TEST(Readiness, MarkFailureLeavesTheFile) {
  TempDir dir;
  ASSERT_TRUE(mark(dir.path(), "1.0.0", State::Preparing, kPreparingMessage).ok());
  // Occupies the temporary name that write uses with a directory. The child inside keeps it from
  // being removed as an empty directory, so the marking has to fail before it can replace
  // readiness.json.
  fs::create_directories(dir.path() / "browsers" / ("readiness.tmp-" + std::to_string(::getpid())) / "blocker");
  EXPECT_FALSE(mark(dir.path(), "1.0.0", State::Ready, kReadyMessage).ok());
  EXPECT_EQ(read(dir.path())->state, State::Preparing);
}

TEST(Readiness, EffectiveStateCorrectsByTheDisk) {
  // The values 3 and 1234 and the artifact differ from what a fresh record would hold, so the
  // checks below can tell a corrected stored record from a newly made one.
  const auto stored = [](State s, const char* version = "1.0.0") {
    BrowserReadiness r = BrowserReadiness::make(version, s, "stored message");
    r.attempts = 3;
    r.updated_at_ms = 1234;
    r.artifact = kArtifact;
    return r;
  };
  struct Case {
    const char* name;
    std::optional<BrowserReadiness> record;
    bool payload;
    State state;
    const char* message;
    bool kept;  // attempts, time and artifact from the stored record
  } cases[] = {
      {"error, payload verifies", stored(State::Error), true, State::Ready, "Browser features are ready", true},
      {"ready, payload gone", stored(State::Ready), false, State::Preparing, "Preparing browser features", true},
      {"unavailable, no payload", stored(State::Unavailable), false, State::Unavailable, "stored message", true},
      {"error, no payload", stored(State::Error), false, State::Error, "stored message", true},
      {"other version, payload", stored(State::Error, "0.9.0"), true, State::Ready, "Browser features are ready", false},
      {"no record, payload", std::nullopt, true, State::Ready, "Browser features are ready", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.record) {
      ASSERT_TRUE(write(dir.path(), *c.record).ok());
    }
    // The payload is always version 1.0.0, the version asked about. The case with a 0.9.0 record
    // therefore shows that a verified payload reads ready while nothing of the other version's
    // attempts or artifact leaks in.
    if (c.payload) install_payload(dir.path(), "1.0.0");
    BrowserReadiness r = effective_state(dir.path(), "1.0.0");
    EXPECT_EQ(r.version, "1.0.0") << c.name;
    EXPECT_EQ(r.state, c.state) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
    // The correction changes state and message only; even the stored time stays as it was.
    if (c.kept) {
      EXPECT_EQ(r.attempts, 3u) << c.name;
      EXPECT_EQ(r.updated_at_ms, 1234) << c.name;
      EXPECT_EQ(r.artifact, kArtifact) << c.name;
    } else {
      EXPECT_EQ(r.attempts, 0u) << c.name;
      EXPECT_FALSE(r.artifact.has_value()) << c.name;
    }
    EXPECT_EQ(read(dir.path()), c.record) << c.name;  // nothing written back
  }
}

TEST(Payload, VerificationRefusesEveryDamage) {
  // Goes through parse and dump again, so the manifest stays well formed and a refusal can come
  // only from the field that was changed.
  const auto rewrite_manifest = [](const fs::path& root, auto change) {
    fs::path p = browser_root(root, "1.0.0") / kManifestName;
    auto m = parse_manifest(files::read_file(p).value()).value();
    change(m);
    put(p, json::dump_pretty(to_json(m)));
  };
  const fs::path chrome = fs::path("chrome-linux") / "chrome";
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> damage;
    bool installed;
  } cases[] = {
      {"intact", [](const fs::path&) {}, true},
      {"manifest missing", [](const fs::path& r) { fs::remove(browser_root(r, "1.0.0") / kManifestName); }, false},
      {"manifest of another version", [&](const fs::path& r) { rewrite_manifest(r, [](BrowserManifest& m) { m.version = "2.0.0"; }); }, false},
      {"manifest schema 2", [&](const fs::path& r) { rewrite_manifest(r, [](BrowserManifest& m) { m.schema = 2; }); }, false},
      {"empty list", [&](const fs::path& r) { rewrite_manifest(r, [](BrowserManifest& m) { m.required.clear(); }); }, false},
      {"upper-case digest", [&](const fs::path& r) {
         // The digest still denotes the same value, but it is matched as lowercase text, so
         // upper-case letters make the payload fail.
         rewrite_manifest(r, [](BrowserManifest& m) {
           for (auto& c : m.required[0].sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         });
       }, false},
      {"one byte changed", [&](const fs::path& r) { put(browser_root(r, "1.0.0") / chrome, "#!/bin/sh\necho Browser\n", 0755); }, false},
      {"file grown", [&](const fs::path& r) { put(browser_root(r, "1.0.0") / chrome, "#!/bin/sh\necho browser\n\n", 0755); }, false},
      {"file missing", [&](const fs::path& r) { fs::remove(browser_root(r, "1.0.0") / chrome); }, false},
      {"replaced by a link to an identical file", [&](const fs::path& r) {
         // The one altered payload that still passes: verification reads through the link and
         // finds the listed size and digest. Collecting files for a manifest differs, as it skips
         // links.
         fs::path f = browser_root(r, "1.0.0") / chrome;
         put(r / "elsewhere" / "chrome", "#!/bin/sh\necho browser\n", 0755);
         fs::remove(f);
         fs::create_symlink(r / "elsewhere" / "chrome", f);
       }, true},
  };
  // Each case damages a fresh payload. "One byte changed" keeps the length, so only the digest can
  // catch it, while "file grown" alters the size as well.
  for (const auto& c : cases) {
    TempDir dir;
    install_payload(dir.path(), "1.0.0");
    c.damage(dir.path());
    EXPECT_EQ(browsers_installed(dir.path(), "1.0.0"), c.installed) << c.name;
  }
}

TEST(Payload, ManifestListsExecutablesElseAllFiles) {
  TempDir dir;
  fs::path with_exec = dir.path() / "a";
  // Mode 0700 shows that the owner's execute bit alone is enough to count as executable.
  put(with_exec / "bin" / "chrome", "exe", 0700);
  put(with_exec / "data.pak", "data");
  fs::create_directories(with_exec / "empty");
  // Points at an executable, yet must not be listed; the size check below would see 2 entries if
  // links were followed.
  fs::create_symlink("bin/chrome", with_exec / "link-to-chrome");
  ASSERT_TRUE(write_manifest(with_exec, "1.0.0").ok());
  auto m = parse_manifest(files::read_file(with_exec / kManifestName).value()).value();
  ASSERT_EQ(m.required.size(), 1u);
  // The size 3 is the length of "exe", and the path is relative to the payload directory, not to
  // the temporary root.
  EXPECT_EQ(m.required[0], (BrowserFile{"bin/chrome", 3, hash_file(with_exec / "bin" / "chrome").value()}));

  fs::path no_exec = dir.path() / "b";
  // Created out of order, so the sorted result cannot come from creation order.
  put(no_exec / "z.pak", "z");
  put(no_exec / "sub" / "a.pak", "aa");
  put(no_exec / "sub.pak", "s");
  ASSERT_TRUE(write_manifest(no_exec, "1.0.0").ok());
  m = parse_manifest(files::read_file(no_exec / kManifestName).value()).value();
  std::vector<std::string> paths;
  for (const auto& f : m.required) paths.push_back(f.path);
  // Sorted by bytes: "sub.pak" ('.' 0x2E) before "sub/a.pak" ('/' 0x2F).
  EXPECT_EQ(paths, (std::vector<std::string>{"sub.pak", "sub/a.pak", "z.pak"}));
  EXPECT_EQ(files::read_file(no_exec / kManifestName).value().substr(0, 18), "{\n  \"schema\": 1,\n ");
}

// A payload is what an archive unpacked: a link in the manifest's place must not carry the
// write outside the payload, whether its target exists or not.
TEST(Payload, AManifestNameTakenByALinkIsReplacedNotWrittenThrough) {
  for (bool target_exists : {true, false}) {
    SCOPED_TRACE(target_exists ? "link to a file" : "dangling link");
    TempDir dir;
    // Lies beside the payload, not in it, so any write through the link would show up here.
    const fs::path outside = dir.path() / "outside.json";
    if (target_exists) put(outside, "keep");
    const fs::path payload = dir.path() / "payload";
    put(payload / "chrome", "exe", 0755);
    fs::create_symlink(outside, payload / kManifestName);
    ASSERT_TRUE(write_manifest(payload, "1.0.0").ok());
    if (target_exists)
      EXPECT_EQ(files::read_file(outside).value(), "keep");
    else
      EXPECT_FALSE(fs::exists(outside));
    // symlink_status looks at the entry itself; a plain is_regular_file on the path would follow a
    // link and could pass with the link still in place.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(payload / kManifestName)));
    EXPECT_EQ(parse_manifest(files::read_file(payload / kManifestName).value()).value().required.size(), 1u);
  }
}

TEST(Payload, PayloadWithoutRegularFilesIsRefused) {
  TempDir dir;
  fs::create_directories(dir.path() / "p" / "only" / "dirs");
  // The link is skipped without being followed, so it does not matter whether its target exists.
  // Together with the empty directories it leaves nothing to list.
  fs::create_symlink("/etc/hostname", dir.path() / "p" / "a-link");
  Status s = write_manifest(dir.path() / "p", "1.0.0");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "browser payload holds no regular file");
  // The refusal comes without leaving a manifest behind.
  EXPECT_FALSE(fs::exists(dir.path() / "p" / kManifestName));
}

TEST(Payload, OddNamesAreListedChangedAndThenFailVerification) {
  // One name holds a backslash, the other a byte that is not valid UTF-8. The second literal is
  // split because \xFF followed directly by "b" would be read as one longer hex escape.
  for (const std::string& name : {std::string("back\\slash"), std::string("bad\xFF" "byte")}) {
    TempDir dir;
    fs::path payload = browser_root(dir.path(), "1.0.0");
    put(payload / name, "x", 0755);
    ASSERT_TRUE(write_manifest(payload, "1.0.0").ok());
    auto m = parse_manifest(files::read_file(payload / kManifestName).value()).value();
    ASSERT_EQ(m.required.size(), 1u);
    // The listed path no longer matches the name on disk, so the lookup finds no such file and the
    // payload counts as not installed, although write_manifest itself succeeded.
    EXPECT_NE(m.required[0].path, name);
    EXPECT_FALSE(browsers_installed(dir.path(), "1.0.0"));
  }
}

TEST(Payload, HashFile) {
  TempDir dir;
  put(dir.path() / "empty", "");
  put(dir.path() / "abc", "abc");
  // The well-known SHA-256 values of the empty input and of "abc". An empty file is a valid input,
  // not an error.
  EXPECT_EQ(hash_file(dir.path() / "empty").value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash_file(dir.path() / "abc").value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto missing = hash_file(dir.path() / "none");
  ASSERT_FALSE(missing.ok());
  // A missing file has its own error kind, so callers can tell it from other failures.
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

// Threads of one process share the temporary name readiness.tmp-{pid}; their writes must
// not interleave into a torn record.
TEST(Readiness, ConcurrentWritersNeverTearTheRecord) {
  TempDir dir;
  auto writer = [&](const char* version) {
    for (int i = 0; i < 200; ++i) {
      // Message lengths run from 1000 to 1199, so records differ in size and a mix of two writes
      // would most likely fail to parse.
      BrowserReadiness r = BrowserReadiness::make(version, State::Preparing, std::string(1000 + i, 'm'));
      (void)write(dir.path(), r);
    }
  };
  std::thread a(writer, "1.0.0"), b(writer, "2.0.0");
  for (int i = 0; i < 200; ++i) {
    // Before the first write finishes there is no file to read. Once it exists, replacement is
    // atomic, so every later read must find a whole record, from either writer.
    if (fs::exists(readiness_path(dir.path()))) {
      EXPECT_TRUE(read(dir.path()).has_value());
    }
  }
  a.join();
  b.join();
  EXPECT_TRUE(read(dir.path()).has_value());
  // Exactly one entry may remain, readiness.json, so no temporary file is left over.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "browsers"), fs::directory_iterator()), 1);
}

// Each marking reads, changes and writes the one record; two threads of the process must
// not both read the same count and lose an attempt.
TEST(Readiness, MarkingsInOneProcessNeverLoseAnUpdate) {
  TempDir dir;
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      // A failed assertion ends only this thread's loop; the total below would then fall short
      // too.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(mark(dir.path(), "1.0.0", State::Preparing, "p").ok());
    });
  for (auto& t : threads) t.join();
  // 8 threads with 40 markings each must give 320; one lost update would leave a smaller count.
  EXPECT_EQ(read(dir.path())->attempts, static_cast<uint32_t>(kThreads * kEach));
}

TEST(Readiness, AnOutcomeMarkedAfterAnotherVersionsRecordLeavesThatRecord) {
  TempDir dir;
  ASSERT_TRUE(mark(dir.path(), "1.0.0", State::Preparing, "p", kArtifact).ok());
  auto own = mark_unless_superseded(dir.path(), "1.0.0", State::Ready, "Browser features are ready");
  ASSERT_TRUE(own.ok());
  // The record still names 1.0.0, so the outcome is stored, and the artifact from the earlier
  // marking is carried over although none is passed.
  EXPECT_EQ(read(dir.path()), *own);
  EXPECT_EQ(own->artifact, kArtifact);

  ASSERT_TRUE(mark(dir.path(), "2.0.0", State::Preparing, "p", kArtifact).ok());
  // A snapshot of the whole record, so that the last check also notices a changed time, count or
  // artifact.
  const auto stored = read(dir.path());
  auto late = mark_unless_superseded(dir.path(), "1.0.0", State::Error, "Browser features are unavailable: x");
  ASSERT_TRUE(late.ok());
  // The answer describes the late outcome of 1.0.0 and still counts as success, though 2.0.0 keeps
  // the file. Success alone therefore does not mean the record was stored.
  EXPECT_EQ(late->version, "1.0.0");
  EXPECT_EQ(late->state, State::Error);
  EXPECT_EQ(read(dir.path()), stored);
}

TEST(Readiness, AMarkingThatCannotReachTheDiskFails) {
  TempDir dir;
  // Done while syncing still works, so there is an earlier record whose survival can be checked.
  ASSERT_TRUE(mark(dir.path(), "1.0.0", State::Preparing, "p", kArtifact).ok());
  auto outcome = pelk::testing::run_with_failing_sync([&]() -> Status {
    // The marking's error is passed on as a Status, so that the helper can report the failed write
    // as its outcome.
    auto marked = mark(dir.path(), "1.0.0", State::Ready, "Browser features are ready");
    if (!marked) return marked.error();
    return {};
  });
  // Where the sync failure cannot be produced, the test is skipped instead of reporting a result
  // it did not check.
  if (outcome == pelk::testing::SyncOutcome::Unsupported) GTEST_SKIP() << "no seccomp filter for this test process";
  EXPECT_EQ(outcome, pelk::testing::SyncOutcome::WriterFailed);
  // The failed marking must leave the earlier record in place, not a "ready" that never reached
  // the disk.
  EXPECT_EQ(read(dir.path())->state, State::Preparing);
}

}  // namespace
}  // namespace pelk::browser_readiness
