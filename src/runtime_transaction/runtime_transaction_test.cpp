/*
 * Drives the journal's functions and checks both the caller's transaction and the file on disk,
 * since the two can differ after a failure. Tests that write a journal make their own temporary
 * directory and start from fresh(), so none depends on what another left behind. The stored form
 * is pinned byte for byte in one test. Failing writes are provoked in two ways: by a plain file
 * where the directory belongs, and by a sync that is made to fail.
 */
#include "runtime_transaction/runtime_transaction.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "support/temp_dir.h"
#include "support/failing_sync.h"

namespace pelk::runtime_transaction {
namespace {
namespace fs = std::filesystem;
using pelk::testing::TempDir;
using Phase = RuntimeTransactionPhase;

const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// The phase keeps its default, ManifestAccepted, so a first checkpoint to ManifestAccepted is
// already the same-phase case.
RuntimeTransaction fresh() {
  RuntimeTransaction t;
  t.version = "1.2.3";
  t.channel = "stable";
  t.runtime_sha256 = kDigest;
  t.browser_sha256 = "";
  return t;
}

std::string stored(const fs::path& root) { return files::read_file(journal_path(root, "1.2.3")).value(); }

TEST(Journal, FirstCheckpointWritesExactBytesWithMode0600) {
  TempDir dir;
  auto t = fresh();
  ASSERT_TRUE(checkpoint(dir.path(), t, Phase::ManifestAccepted).ok());
  fs::path file = dir.path() / "transactions" / "pelk-1.2.3.json";
  EXPECT_EQ(journal_path(dir.path(), "1.2.3"), file);
  // The whole text is compared, so key order, the two-space indent and the missing final line
  // break all count as part of the format.
  EXPECT_EQ(stored(dir.path()),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"version\": \"1.2.3\",\n"
            "  \"channel\": \"stable\",\n"
            "  \"runtimeSha256\": \"" + kDigest + "\",\n"
            "  \"browserSha256\": \"\",\n"
            "  \"phase\": \"manifest_accepted\"\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits too, so the mode must be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Only the journal is left in the directory: the temporary sibling was renamed.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "transactions"), fs::directory_iterator()), 1);
}

TEST(Journal, PhasesMoveForwardOnly) {
  TempDir dir;
  auto t = fresh();
  ASSERT_TRUE(checkpoint(dir.path(), t, Phase::ManifestAccepted).ok());
  // The same phase again rewrites; skipping phases forwards is allowed.
  EXPECT_TRUE(checkpoint(dir.path(), t, Phase::RuntimeCached).ok());
  EXPECT_TRUE(checkpoint(dir.path(), t, Phase::RuntimeCached).ok());
  EXPECT_TRUE(checkpoint(dir.path(), t, Phase::RuntimeExtracted).ok());
  EXPECT_TRUE(checkpoint(dir.path(), t, Phase::VersionInstalled).ok());
  EXPECT_TRUE(checkpoint(dir.path(), t, Phase::Activated).ok());

  // RuntimeExtracted has the number 3 and Activated 7, so this step goes backwards.
  Status back = checkpoint(dir.path(), t, Phase::RuntimeExtracted);
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().text, "runtime transaction phase cannot move backwards");
  EXPECT_EQ(back.error().kind, ErrorKind::Other);
  EXPECT_EQ(t.phase, Phase::Activated);
  EXPECT_EQ(read(dir.path(), "1.2.3")->phase, Phase::Activated);
}

TEST(Journal, FailedWriteStillMovesThePhase) {
  TempDir dir;
  // A regular file takes the directory's name, so no journal can be created beneath it. Unlike
  // withdrawn permissions, this also stops a test run as root.
  std::ofstream(dir.path() / "transactions") << "not a directory";
  auto t = fresh();
  t.phase = Phase::RuntimeExtracted;
  Status s = checkpoint(dir.path(), t, Phase::VersionInstalled);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(t.phase, Phase::VersionInstalled);
}

TEST(Journal, RoundTripsEveryPhase) {
  TempDir dir;
  // Walks the enum by number, 0 to 9. This needs RolledBack to stay last and the numbering to have
  // no gaps; a phase added after it would go untested.
  for (int p = 0; p <= static_cast<int>(Phase::RolledBack); ++p) {
    auto t = fresh();
    t.phase = static_cast<Phase>(p);
    auto back = parse(serialize(t));
    ASSERT_TRUE(back.ok()) << serialize(t);
    EXPECT_EQ(back->phase, t.phase);
    EXPECT_EQ(phase_text(*parse_phase(phase_text(t.phase))), phase_text(t.phase));
  }
}

TEST(Journal, ReadingRules) {
  const std::string good =
      R"({"schema":2,"version":"v","channel":"c","runtimeSha256":"a","browserSha256":"","phase":"boot_confirmed","extra":[1]})";
  auto ok = parse(good);
  ASSERT_TRUE(ok.ok()) << ok.error().text;
  EXPECT_EQ(ok->schema, 2u);  // the reader applies no further test
  EXPECT_EQ(ok->phase, Phase::BootConfirmed);

  // Each text has one defect: an unknown phase, a missing key, a number given as a string, a null,
  // a repeated key, a wrong outer type, a cut-off end. The second shows that a journal without a
  // browser archive still needs the browserSha256 key, with an empty string.
  const char* unreadable[] = {
      R"({"schema":1,"version":"v","channel":"c","runtimeSha256":"a","browserSha256":"","phase":"finished"})",
      R"({"schema":1,"version":"v","channel":"c","runtimeSha256":"a","phase":"activated"})",
      R"({"schema":"1","version":"v","channel":"c","runtimeSha256":"a","browserSha256":"","phase":"activated"})",
      R"({"schema":1,"version":null,"channel":"c","runtimeSha256":"a","browserSha256":"","phase":"activated"})",
      R"({"schema":1,"schema":1,"version":"v","channel":"c","runtimeSha256":"a","browserSha256":"","phase":"activated"})",
      R"([1])",
      R"({"schema":1)",
  };
  for (const char* text : unreadable) EXPECT_FALSE(parse(text).ok()) << text;
}

TEST(Journal, ACheckpointThatCannotReachTheDiskFails) {
  TempDir dir;
  auto t = fresh();
  ASSERT_TRUE(checkpoint(dir.path(), t, Phase::ManifestAccepted).ok());
  auto outcome = pelk::testing::run_with_failing_sync([&] { return checkpoint(dir.path(), t, Phase::RuntimeCached); });
  if (outcome == pelk::testing::SyncOutcome::Unsupported) GTEST_SKIP() << "no seccomp filter for this test process";
  EXPECT_EQ(outcome, pelk::testing::SyncOutcome::WriterFailed);
  // The file is asked rather than t, because the phase in memory may move even when the write
  // fails. The old journal must still be whole, so a new one may not take its place before its
  // sync has succeeded.
  EXPECT_EQ(read(dir.path(), t.version)->phase, Phase::ManifestAccepted);
}

}  // namespace
}  // namespace pelk::runtime_transaction
