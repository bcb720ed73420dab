/*
 * Checks the timer against real metrics files in temporary directories: the exact bytes written,
 * what each way of ending a timer records, and how lost recordings are counted. Where a duration
 * or timestamp matters, a manual clock makes it exact. RECORDING_FAILURES is shared by the whole
 * process, so the tests compare it with a value taken beforehand and never expect an absolute
 * number.
 */
#include "install_telemetry/phase_timer.h"

#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "process_lock/process_lock.h"
#include "support/file_text.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace pelk::install_telemetry {
namespace {

using namespace std::chrono_literals;
using pelk::testing::file_text;
using pelk::testing::ManualClock;
using pelk::testing::TempDir;

// This is the wall time that the byte test expects back as "atMs".
constexpr uint64_t kNow = 1'700'000'000'000;

// The result points into m.records, so the metrics must outlive it. An id that is not there gives
// null.
const PhaseRecord* find(const InstallMetrics& m, const std::string& id) {
  for (const auto& r : m.records)
    if (r.operation_id == id) return &r;
  return nullptr;
}

// Holds "install-metrics" as this process would: a fresh record naming our own id.
void hold_metrics_lock(const fs::path& root, uint64_t now_ms) {
  const fs::path file = process_lock::lock_path(root, "install-metrics");
  // The temporary root starts empty; without its parent directory the stream below could not
  // create the lock file.
  fs::create_directories(file.parent_path());
  std::ofstream(file) << R"({"pid":)" << ::getpid() << R"(,"acquiredAtMs":1,"heartbeatMs":)" << now_ms << "}";
}

TEST(PhaseTimer, StartAndFinishWriteTheseBytes) {
  TempDir dir;
  ManualClock clock(kNow);
  const std::string pid = std::to_string(::getpid());
  auto timer = PhaseTimer::start(dir.path(), "download-runtime", "1.4.0", "stable", clock);
  const std::string id = timer.operation_id();
  // Builds the whole expected file around the lines that change on settling. The failure count is
  // read at each call, so failures raised by earlier tests in the same process do not break the
  // comparison.
  const auto file = [&](const std::string& settled) {
    return "{\n  \"schema\": 1,\n  \"records\": [\n    {\n      \"operationId\": \"" + id +
           "\",\n      \"pid\": " + pid + ",\n      \"phase\": \"download-runtime\",\n" + settled +
           "      \"atMs\": 1700000000000,\n      \"version\": \"1.4.0\",\n      \"channel\": \"stable\",\n"
           "      \"platform\": \"linux\",\n      \"arch\": \"x64\"\n    }\n  ],\n  \"droppedRecords\": 0,\n"
           "  \"recordingFailures\": " +
           std::to_string(RECORDING_FAILURES.load()) + "\n}";
  };
  // A record in progress already shows the default single attempt, but has no "bytes" line because
  // no value has been set.
  EXPECT_EQ(file_text(metrics_path(dir.path())),
            file("      \"outcome\": \"in_progress\",\n      \"durationMs\": 0,\n      \"attempts\": 1,\n"));

  // The clock moves 1500 ms after the start, so "durationMs" becomes 1500 while "atMs" keeps the
  // start time.
  clock.advance(1500ms);
  timer.set_bytes(1234);
  timer.set_attempts(3);
  PhaseTimer::finish(std::move(timer), PhaseOutcome::Ok);
  EXPECT_EQ(file_text(metrics_path(dir.path())),
            file("      \"outcome\": \"ok\",\n      \"durationMs\": 1500,\n      \"bytes\": 1234,\n"
                 "      \"attempts\": 3,\n"));
}

TEST(PhaseTimer, SettlesOnceAndReportsResults) {
  TempDir dir;
  ManualClock clock(kNow);
  // An action gets the timer by rvalue reference, which moves nothing by itself. Unless the action
  // moves it on, the timer stays in the loop's inner block and its destructor runs there.
  struct Case {
    const char* name;
    std::function<void(PhaseTimer&&)> act;
    PhaseOutcome outcome;
    uint64_t duration;
  } cases[] = {
      {"settled twice",
       [&](PhaseTimer&& t) {
         t.settle(PhaseOutcome::Failed);
         // The first outcome stands, so the case expects Failed.
         t.settle(PhaseOutcome::Ok);
       },
       PhaseOutcome::Failed, 40},
      {"settled then dropped", [&](PhaseTimer&& t) { t.settle(PhaseOutcome::Ok); }, PhaseOutcome::Ok, 40},
      {"dropped unsettled", [&](PhaseTimer&& t) { PhaseTimer gone = std::move(t); }, PhaseOutcome::Interrupted, 40},
      {"disarmed", [&](PhaseTimer&& t) { t.disarm(); }, PhaseOutcome::InProgress, 0},
      {"success", [&](PhaseTimer&& t) { PhaseTimer::finish_result(std::move(t), Result<int>(3)); }, PhaseOutcome::Ok, 40},
      {"error",
       [&](PhaseTimer&& t) { PhaseTimer::finish_result(std::move(t), Status(make_error("x"))); },
       PhaseOutcome::Failed, 40},
      {"explicit duration",
       [&](PhaseTimer&& t) {
         // The clock still advances 40 ms in this case, but the recorded value is the explicit
         // 86400000.
         t.set_duration(86'400'000ms);
         t.settle(PhaseOutcome::Ok);
       },
       PhaseOutcome::Ok, 86'400'000},
  };
  for (const auto& c : cases) {
    std::string id;
    {
      // All cases append to the same file, so each looks up its own record by id.
      auto timer = PhaseTimer::start(dir.path(), "extract-runtime", "1.4.0", "stable", clock);
      id = timer.operation_id();
      clock.advance(40ms);
      c.act(std::move(timer));
    }
    // Read only after the inner block has closed, so that whatever the destructor writes is
    // already in the file.
    const InstallMetrics m = read(dir.path());
    const PhaseRecord* r = find(m, id);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->outcome, c.outcome) << c.name;
    EXPECT_EQ(r->duration_ms, c.duration) << c.name;
  }
}

TEST(PhaseTimer, ASecondSettleDoesNotTouchTheFile) {
  TempDir dir;
  ManualClock clock(kNow);
  auto timer = PhaseTimer::start(dir.path(), "app-launch", "", "stable", clock);
  timer.settle(PhaseOutcome::Ok);
  // Comparing the whole text catches a changed outcome and also any other change, such as a second
  // count of a drop.
  const std::string after_first = file_text(metrics_path(dir.path()));
  timer.settle(PhaseOutcome::Failed);
  EXPECT_EQ(file_text(metrics_path(dir.path())), after_first);
}

TEST(PhaseTimer, SettlingAPushedOutRecordCountsADrop) {
  TempDir dir;
  ManualClock clock(kNow);
  auto timer = PhaseTimer::start(dir.path(), "browser-ready", "1.4.0", "stable", clock);
  ASSERT_TRUE(update_file(
                  dir.path(),
                  [](InstallMetrics& m) {
                    // With the timer's own record this makes 201 entries, and the update keeps
                    // 200, so the oldest one, the timer's, goes.
                    for (int i = 0; i < 200; ++i) m.records.push_back({});
                  },
                  clock)
                  .ok());
  const uint64_t before = RECORDING_FAILURES.load();
  timer.settle(PhaseOutcome::Ok);
  InstallMetrics m = read(dir.path());
  // The single drop is the one settle() adds when it finds no record; pushing the record out did
  // not count as one.
  EXPECT_EQ(m.dropped_records, 1u);
  EXPECT_EQ(find(m, timer.operation_id()), nullptr);
  EXPECT_EQ(m.records.size(), 200u);
  EXPECT_EQ(RECORDING_FAILURES.load() - before, 1u);
}

TEST(PhaseTimer, ALockHeldPast5sCountsTwiceAndTheTimerStillWorks) {
  TempDir dir;
  ManualClock clock(kNow);
  hold_metrics_lock(dir.path(), kNow);
  const uint64_t before = RECORDING_FAILURES.load();
  auto timer = PhaseTimer::start(dir.path(), "download-runtime", "1.4.0", "stable", clock);
  // One of the two counts is added by start() itself, the other during the failed update.
  EXPECT_EQ(RECORDING_FAILURES.load() - before, 2u);
  EXPECT_FALSE(fs::exists(metrics_path(dir.path())));

  fs::remove(process_lock::lock_path(dir.path(), "install-metrics"));
  timer.set_bytes(10);
  timer.settle(PhaseOutcome::Ok);
  // With the lock gone the update succeeds, but start() never stored a record, so settle() finds
  // nothing and adds one more.
  EXPECT_EQ(RECORDING_FAILURES.load() - before, 3u);
  InstallMetrics m = read(dir.path());
  EXPECT_EQ(m.records.size(), 0u);
  EXPECT_EQ(m.dropped_records, 1u);
  // The third count is added only after settle()'s update has returned, so only the first two can
  // be expected in the file.
  EXPECT_GE(m.recording_failures, before + 2);
}

TEST(PhaseTimer, FailedUpdatesCountByTheTable) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> prepare;
    uint64_t start_counted;
    uint64_t settle_counted;
  } cases[] = {
      {"root not creatable",
       [](const fs::path& d) {
         // A regular file stands where a parent directory is needed, so the root below it cannot
         // be created.
         std::ofstream(d / "file") << "";
         return d / "file" / "root";
       },
       1, 1},
      {"file not replaceable",
       [](const fs::path& d) {
         // A directory with something in it occupies the metrics path, and a file cannot be
         // renamed over that.
         fs::create_directories(metrics_path(d) / "occupied");
         return d;
       },
       2, 2},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ManualClock clock(kNow);
    const fs::path root = c.prepare(dir.path());
    uint64_t before = RECORDING_FAILURES.load();
    auto timer = PhaseTimer::start(root, "repair-runtime", "1.4.0", "stable", clock);
    EXPECT_EQ(RECORDING_FAILURES.load() - before, c.start_counted) << c.name;
    // Taken again so that the failures of settling are measured apart from those of starting.
    before = RECORDING_FAILURES.load();
    timer.settle(PhaseOutcome::Failed);
    EXPECT_EQ(RECORDING_FAILURES.load() - before, c.settle_counted) << c.name;
  }
}

TEST(PhaseTimer, AStartOverAnUnreadableFileLeavesItsRecordAlone) {
  TempDir dir;
  // The outcome "weird" makes the existing content unreadable. The start then begins afresh, so
  // the entry "x" is gone and only the new record remains.
  std::ofstream(metrics_path(dir.path())) << R"({"schema":1,"records":[{"operationId":"x","outcome":"weird"}]})";
  auto timer = PhaseTimer::start(dir.path(), "app-launch", "", "stable");
  InstallMetrics m = read(dir.path());
  ASSERT_EQ(m.records.size(), 1u);
  EXPECT_EQ(m.records[0].operation_id, timer.operation_id());
  timer.disarm();
}

TEST(PhaseTimer, ThreadsOfOneProcessKeepEveryRecord) {
  TempDir dir;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes t while the threads are
    // running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        auto timer = PhaseTimer::start(dir.path(), "browser-ready", std::to_string(t), "stable");
        timer.settle(PhaseOutcome::Ok);
      }
    });
  }
  for (auto& th : threads) th.join();
  InstallMetrics m = read(dir.path());
  // Four threads with eight timers each give 32 records, well below the limit of 200, so a smaller
  // number would mean that one update overwrote another.
  ASSERT_EQ(m.records.size(), 32u);
  for (const auto& r : m.records) EXPECT_EQ(r.outcome, PhaseOutcome::Ok);
}

}  // namespace
}  // namespace pelk::install_telemetry
