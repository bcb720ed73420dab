/*
 * Checks the metrics file from both sides: what read makes of contents planted by hand, and what
 * update_file stores, or counts when it fails. Tests that touch the disk work in a temporary
 * directory of their own. RECORDING_FAILURES, however, is shared by the whole process and not
 * reset between tests, so they compare it with an earlier reading or with its current value and
 * never with a fixed number.
 */
#include "install_telemetry/install_metrics.h"

#include <fstream>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "process_lock/process_lock.h"
#include "support/file_text.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace pelk::install_telemetry {
namespace {

using pelk::testing::file_text;
using pelk::testing::put_file;
using pelk::testing::ManualClock;
using pelk::testing::TempDir;

// A valid record that leaves out the optional "bytes", has a negative time and carries an unknown
// key, "future", which reading must ignore.
constexpr const char* kRecord =
    R"({"operationId":"a","pid":7,"phase":"extract-runtime","outcome":"ok","durationMs":5,"attempts":1,)"
    R"("atMs":-3,"version":"1.0","channel":"stable","platform":"linux","arch":"x64","future":[1]})";

// The broken contents, except the lone brace, carry droppedRecords 4. A reading that kept the
// usable parts of a bad file would show 4 where 0 is expected.
TEST(InstallMetricsFile, ReadsWhatItCanAndEmptyOtherwise) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    size_t records;                      // 0 with both counters 0 for the empty metrics
    uint64_t dropped;
    uint64_t failures;
  } cases[] = {
      {"missing file", std::nullopt, 0, 0, 0},
      {"whole", std::string(R"({"schema":1,"records":[)") + kRecord + R"(],"droppedRecords":4,"recordingFailures":9})", 1, 4, 9},
      {"counters absent", std::string(R"({"schema":1,"records":[)") + kRecord + "]}", 1, 0, 0},
      {"counters null", R"({"schema":1,"records":[],"droppedRecords":null,"recordingFailures":null})", 0, 0, 0},
      {"schema 2", std::string(R"({"schema":2,"records":[)") + kRecord + R"(],"droppedRecords":4})", 0, 0, 0},
      {"no schema", R"({"records":[],"droppedRecords":4})", 0, 0, 0},
      {"no records", R"({"schema":1,"droppedRecords":4})", 0, 0, 0},
      {"unknown outcome",
       R"({"schema":1,"droppedRecords":4,"records":[{"operationId":"a","pid":7,"phase":"p","outcome":"done","durationMs":5,)"
       R"("attempts":1,"atMs":0,"version":"1.0","channel":"stable","platform":"linux","arch":"x64"}]})",
       0, 0, 0},
      {"record without version",
       R"({"schema":1,"droppedRecords":4,"records":[{"operationId":"a","pid":7,"phase":"p","outcome":"ok","durationMs":5,)"
       R"("attempts":1,"atMs":0,"channel":"stable","platform":"linux","arch":"x64"}]})",
       0, 0, 0},
      {"duplicate key", R"({"schema":1,"schema":1,"records":[],"droppedRecords":4})", 0, 0, 0},
      {"not JSON", "{", 0, 0, 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.content) put_file(metrics_path(dir.path()), *c.content);
    InstallMetrics m = read(dir.path());
    // Holds for the schema 2 file as well, since a refused file yields the defaults and not its
    // own number.
    EXPECT_EQ(m.schema, 1u) << c.name;
    EXPECT_EQ(m.records.size(), c.records) << c.name;
    EXPECT_EQ(m.dropped_records, c.dropped) << c.name;
    EXPECT_EQ(m.recording_failures, c.failures) << c.name;
  }
}

TEST(InstallMetricsFile, WritesPrettyJsonWithoutTrailingBreak) {
  InstallMetrics empty;
  // The exact bytes matter here: the indentation, the empty array on one line and no line break
  // after the last brace.
  EXPECT_EQ(serialize(empty), "{\n  \"schema\": 1,\n  \"records\": [],\n  \"droppedRecords\": 0,\n  \"recordingFailures\": 0\n}");

  PhaseRecord r;
  r.operation_id = "id";
  // Values at the edges: the largest 32-bit pid, a negative time and, below, a channel whose
  // surrounding spaces must survive. platform and arch keep their defaults.
  r.pid = 4294967295u;
  r.phase = "download-runtime";
  r.outcome = PhaseOutcome::Failed;
  r.duration_ms = 12;
  r.bytes = 4096;
  r.attempts = 2;
  r.at_ms = -1;
  r.version = "1.4.0";
  r.channel = " beta ";
  EXPECT_EQ(json::dump_compact(to_json(r)),
            R"({"operationId":"id","pid":4294967295,"phase":"download-runtime","outcome":"failed","durationMs":12,)"
            R"("bytes":4096,"attempts":2,"atMs":-1,"version":"1.4.0","channel":" beta ","platform":"linux","arch":"x64"})");
  // Without a value the key must disappear, not turn into null.
  r.bytes.reset();
  EXPECT_EQ(to_json(r).contains("bytes"), false);
}

TEST(InstallMetricsFile, NullBytesReadAsAbsentAndAreWrittenBackWithoutTheKey) {
  TempDir dir;
  std::string record = kRecord;
  // Puts the null in front of "attempts", the place where a written record has its bytes.
  record.insert(record.find("\"attempts\""), R"("bytes":null,)");
  put_file(metrics_path(dir.path()), R"({"schema":1,"records":[)" + record + "]}");
  InstallMetrics m = read(dir.path());
  ASSERT_EQ(m.records.size(), 1u);
  EXPECT_FALSE(m.records[0].bytes.has_value());
  // A change that does nothing still rewrites the file from the parsed records, so whatever
  // parsing does not keep, the null key and "future", is gone afterwards.
  ASSERT_TRUE(update_file(dir.path(), [](InstallMetrics&) {}).ok());
  const std::string text = file_text(metrics_path(dir.path()));
  EXPECT_EQ(text.find("bytes"), std::string::npos);
  EXPECT_EQ(text.find("future"), std::string::npos);
  // The rest of the record has to come through the rewrite unchanged.
  EXPECT_EQ(read(dir.path()).records[0].at_ms, -3);
}

TEST(InstallMetricsFile, KeepsTheNewest200WithoutCountingTheRest) {
  TempDir dir;
  ManualClock clock;
  InstallMetrics seed;
  seed.dropped_records = 7;
  // Fills the file exactly to the limit, so a single further record forces the trim.
  for (int i = 0; i < 200; ++i) {
    PhaseRecord r;
    r.operation_id = "r" + std::to_string(i);
    seed.records.push_back(r);
  }
  put_file(metrics_path(dir.path()), serialize(seed));
  ASSERT_TRUE(update_file(
                  dir.path(),
                  [](InstallMetrics& m) {
                    PhaseRecord r;
                    r.operation_id = "new";
                    m.records.push_back(r);
                  },
                  clock)
                  .ok());
  InstallMetrics m = read(dir.path());
  ASSERT_EQ(m.records.size(), 200u);
  // 201 records were there before the trim, r0 to r199 and "new"; only r0 goes.
  EXPECT_EQ(m.records.front().operation_id, "r1");
  EXPECT_EQ(m.records.back().operation_id, "new");
  // Still the seeded 7: trimming does not add to this number.
  EXPECT_EQ(m.dropped_records, 7u);
}

TEST(InstallMetricsFile, RecordingFailuresIsTheLargerOfFileAndCounter) {
  TempDir dir;
  // The largest 64-bit value. Any addition to it would wrap around to a small number, while taking
  // the larger value leaves it as it is.
  put_file(metrics_path(dir.path()), R"({"schema":1,"records":[],"recordingFailures":18446744073709551615})");
  ASSERT_TRUE(update_file(dir.path(), [](InstallMetrics&) {}).ok());
  EXPECT_EQ(read(dir.path()).recording_failures, 18446744073709551615ull);

  RECORDING_FAILURES.fetch_add(1);  // make sure the counter is not zero
  put_file(metrics_path(dir.path()), R"({"schema":1,"records":[]})");
  ASSERT_TRUE(update_file(dir.path(), [](InstallMetrics&) {}).ok());
  // The file has no counter, which reads as 0, so this process's count of at least 1 wins.
  EXPECT_EQ(read(dir.path()).recording_failures, RECORDING_FAILURES.load());
}

TEST(InstallMetricsFile, AnUnreadableFileIsReplacedByTheUpdateAlone) {
  TempDir dir;
  put_file(metrics_path(dir.path()), R"({"schema":2,"records":[],"droppedRecords":40})");
  // A default record has empty texts but all its required keys, so it can be read back.
  ASSERT_TRUE(update_file(dir.path(), [](InstallMetrics& m) { m.records.push_back({}); }).ok());
  InstallMetrics m = read(dir.path());
  EXPECT_EQ(m.records.size(), 1u);
  // The 40 went with the refused file; nothing of it is carried over.
  EXPECT_EQ(m.dropped_records, 0u);
  // The temporary name carries this process's id and must be gone once the file is in place.
  EXPECT_FALSE(fs::exists(dir.path() / ("install-metrics.tmp-" + std::to_string(::getpid()))));
}

// An empty runtime root is a root like any other: the working directory.
TEST(InstallMetricsFile, AnEmptyRootIsTheWorkingDirectory) {
  TempDir dir;
  // The working directory belongs to the whole process. It is put back before the first assertion,
  // because a failed ASSERT would return early and leave later tests in a directory about to be
  // removed.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  const uint64_t failures = RECORDING_FAILURES.load();
  Status updated = update_file("", [](InstallMetrics& m) { m.records.push_back({}); });
  const InstallMetrics m = read("");
  fs::current_path(before);
  ASSERT_TRUE(updated.ok()) << updated.error().text;
  EXPECT_EQ(m.records.size(), 1u);
  EXPECT_TRUE(fs::exists(dir.path() / "install-metrics.json"));
  // The lock file must not remain after the update.
  EXPECT_FALSE(fs::exists(dir.path() / "locks" / "install-metrics.lock"));
  EXPECT_EQ(RECORDING_FAILURES.load(), failures);
}

// Each failure of the update itself, and what it adds to the counter.
TEST(InstallMetricsFile, FailedUpdatesCountLockAndWriteFailuresOnly) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> prepare;  // answers the root to use
    // How much RECORDING_FAILURES must grow in this case.
    uint64_t counted;
  } cases[] = {
      {"root not creatable",
       [](const fs::path& d) {
         // A regular file stands where a parent directory is needed, so the update fails before it
         // gets to the lock, and such a failure is not counted.
         put_file(d / "file", "");
         return d / "file" / "root";
       },
       0},
      {"lock held past 5 s",
       [](const fs::path& d) {
         // A fresh record naming this process: held, whoever asks.
         put_file(process_lock::lock_path(d, "install-metrics"),
                  R"({"pid":)" + std::to_string(::getpid()) + R"(,"acquiredAtMs":1,"heartbeatMs":1700000000000})");
         return d;
       },
       1},
      {"file not replaceable",
       [](const fs::path& d) {
         // A directory with something in it occupies the file's own path, so it cannot be
         // replaced. Reading fails too, but that only gives empty metrics; the failure comes with
         // the write.
         fs::create_directories(metrics_path(d) / "occupied");
         return d;
       },
       1},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Starts at the very time of the heartbeat in the planted lock record, so that record has age
    // 0 when the waiting begins.
    ManualClock clock(1'700'000'000'000);
    const fs::path root = c.prepare(dir.path());
    const uint64_t before = RECORDING_FAILURES.load();
    bool changed = false;
    Status s = update_file(root, [&](InstallMetrics&) { changed = true; }, clock);
    EXPECT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(RECORDING_FAILURES.load() - before, c.counted) << c.name;
    if (std::string(c.name) == "lock held past 5 s") {
      // The change must not run without the lock.
      EXPECT_FALSE(changed);
      EXPECT_EQ(s.error().text, "another process is still preparing `install-metrics`");
      // At least 200 pauses within the wait of 5000 ms means they average about 25 ms or less: the
      // lock is retried often, not just once at the end.
      EXPECT_GE(clock.sleeps(), 200u);
    }
  }
}

}  // namespace
}  // namespace pelk::install_telemetry
