/*
 * Tests the launch reconciliation at two levels. The rule tests call close_stale_records on
 * metrics in memory, with a fixed time, a fixed own pid and a made-up probe, so their results do
 * not depend on the machine. The fixture tests point PELK_RUNTIME_ROOT at a temporary directory,
 * lay down the files an earlier process would have left, run the reconciliation or one of its
 * parts, and read the files back. Browser preparations may go on in the background, so they are
 * waited for before their result is read.
 */
#include "bootstrap/reconcile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bootstrap/browser_preparation.h"
#include "bootstrap/launch_instant.h"
#include "bootstrap/runtime_root.h"
#include "browser_readiness/browser_readiness.h"
#include "common/atomic_file.h"
#include "common/clock.h"
#include "desktop_update/activation.h"
#include "install_telemetry/install_metrics.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"

namespace pelk::bootstrap {
namespace {

namespace fs = std::filesystem;
using install_telemetry::InstallMetrics;
using install_telemetry::PhaseOutcome;
using install_telemetry::PhaseRecord;
using testing::RecordingApp;
using testing::TempDir;

// Made-up values: 4242 stands for this process, and the probe used with the rule table knows only
// 777 as running.
constexpr uint64_t kNow = 1'800'000'000'000;
constexpr uint32_t kOwnPid = 4242;
constexpr uint32_t kLivePid = 777;
constexpr uint32_t kDeadPid = 778;

// Builds an unfinished record unless told otherwise. duration_ms keeps its default, which the rule
// table expects to be 0 for records left alone.
PhaseRecord record(std::string id, uint32_t pid, int64_t at_ms, PhaseOutcome outcome = PhaseOutcome::InProgress) {
  PhaseRecord r;
  r.operation_id = std::move(id);
  r.pid = pid;
  r.phase = "download-runtime";
  r.outcome = outcome;
  r.at_ms = at_ms;
  r.version = "1.0.0";
  r.channel = "stable";
  return r;
}

// One record and what the sweep should make of it. The start is kNow minus age_ms, so a negative
// age puts it in the future.
struct SweepCase {
  const char* name;
  uint32_t pid;
  int64_t age_ms;  // now - atMs
  PhaseOutcome before;
  bool spared;
  PhaseOutcome after;
  uint64_t duration_ms;
};

TEST(LaunchSweep, ClosesOnlyWhatItsRulesSay) {
  // The two live rows around six hours fix the limit as strict: 21'600'000 ms stays open, one more
  // closes. 0x80000000 read as a signed 32-bit number is -2147483648, so it is closed without
  // asking the probe. A start 60'000 ms ahead gives age -60'000 and a duration of 0.
  const SweepCase cases[] = {
      {"own pid, however fresh", kOwnPid, 5, PhaseOutcome::InProgress, false, PhaseOutcome::Interrupted, 5},
      {"pid 0", 0, 10, PhaseOutcome::InProgress, false, PhaseOutcome::Interrupted, 10},
      {"pid negative as i32", 0x80000000u, 10, PhaseOutcome::InProgress, false, PhaseOutcome::Interrupted, 10},
      {"process gone", kDeadPid, 10, PhaseOutcome::InProgress, false, PhaseOutcome::Interrupted, 10},
      {"live, exactly 6 h", kLivePid, 21'600'000, PhaseOutcome::InProgress, false, PhaseOutcome::InProgress, 0},
      {"live, 6 h + 1 ms", kLivePid, 21'600'001, PhaseOutcome::InProgress, false, PhaseOutcome::Interrupted,
       21'600'001},
      {"live, fresh", kLivePid, 1000, PhaseOutcome::InProgress, false, PhaseOutcome::InProgress, 0},
      {"gone, atMs in the future", kDeadPid, -60'000, PhaseOutcome::InProgress, false, PhaseOutcome::Interrupted,
       0},
      {"spared activation record", kOwnPid, 10, PhaseOutcome::InProgress, true, PhaseOutcome::InProgress, 0},
      {"settled record of ours", kOwnPid, 10, PhaseOutcome::Ok, false, PhaseOutcome::Ok, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallMetrics metrics;
    metrics.records.push_back(record("op-1", c.pid, static_cast<int64_t>(kNow) - c.age_ms, c.before));
    std::optional<std::string> spared;
    if (c.spared) spared = "op-1";
    const size_t closed = close_stale_records(metrics, spared, kNow, kOwnPid,
                                              [](int32_t pid) { return pid == static_cast<int32_t>(kLivePid); });
    const auto& r = metrics.records.front();
    EXPECT_EQ(r.outcome, c.after);
    EXPECT_EQ(r.duration_ms, c.duration_ms);
    EXPECT_EQ(closed, c.after != c.before ? 1u : 0u);
    // Nothing else about a closed record changes.
    EXPECT_EQ(r.pid, c.pid);
    EXPECT_EQ(r.phase, "download-runtime");
    EXPECT_EQ(r.at_ms, static_cast<int64_t>(kNow) - c.age_ms);
  }
}

TEST(LaunchSweep, AnAbsurdStartTimeNeitherOverflowsNorGoesNegative) {
  InstallMetrics metrics;
  metrics.records.push_back(record("old", kLivePid, std::numeric_limits<int64_t>::min()));
  metrics.records.push_back(record("future", kDeadPid, std::numeric_limits<int64_t>::max()));
  // This probe calls every pid alive, so age alone decides. now minus INT64_MIN overflows and
  // counts as INT64_MAX, beyond six hours; now minus INT64_MAX fits and is negative.
  close_stale_records(metrics, std::nullopt, kNow, kOwnPid, [](int32_t) { return true; });
  EXPECT_EQ(metrics.records[0].outcome, PhaseOutcome::Interrupted);
  EXPECT_GT(metrics.records[0].duration_ms, 21'600'000u);
  // The "future" record's process is alive by this probe, so only its age could close it.
  EXPECT_EQ(metrics.records[1].outcome, PhaseOutcome::InProgress);
}

TEST(LaunchSweep, ProbeCountsAProcessWeMayNotSignalAsRunning) {
  EXPECT_TRUE(process_running(static_cast<int32_t>(::getpid())));

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit ends the child without running the exit handlers or flushing the buffers it copied from
  // the test process.
  if (child == 0) ::_exit(0);
  // Until it is waited for, an exited child remains as a zombie, which signal 0 still finds.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE(process_running(child));  // reaped: gone

  // Process 1 belongs to root; an unprivileged prober gets EPERM from signal 0.
  pid_t prober = ::fork();
  ASSERT_GE(prober, 0);
  // Run as root, the prober first takes an unprivileged id, for root may signal process 1 and
  // would not see EPERM. Exit code 3 means that this failed, 1 that process 1 was judged gone, and
  // 0 is the wanted answer.
  if (prober == 0) {
    if (::getuid() == 0 && ::setuid(65534) != 0) ::_exit(3);
    ::_exit(process_running(1) ? 0 : 1);
  }
  ::waitpid(prober, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Gives each test its own runtime root, which reconcile_after_launch finds through
// PELK_RUNTIME_ROOT.
class ReconcileTest : public ::testing::Test {
 protected:
  // The root is only named here; a test creates it, or leaves it out to see the early return. The
  // channel variable is cleared so that the channel comes out as "stable".
  void SetUp() override {
    root_ = dir_.path() / "runtime";
    ::setenv("PELK_RUNTIME_ROOT", root_.c_str(), 1);
    ::unsetenv("PELK_UPDATE_CHANNEL");
  }
  void TearDown() override {
    // Waits first, while the variable still names the root, since a preparation may still be
    // working there.
    wait_for_spawned_browser_preparations();
    ::unsetenv("PELK_RUNTIME_ROOT");
  }

  // A failed ASSERT in a helper leaves only the helper, so the calling test would go on without
  // the file.
  void write_metrics(const InstallMetrics& metrics) {
    ASSERT_TRUE(files::atomic_write(install_metrics_path(root_), install_telemetry::serialize(metrics)));
  }
  // Lays out a current runtime whose version comes from the manifest. The server, pty and Node
  // files can be empty, as these tests do not run them.
  void install_manifest(const std::string& version) {
    const fs::path current = current_dir(root_);
    fs::create_directories(current / "host/app");
    fs::create_directories(current / "host/node/bin");
    std::ofstream(current / "host/app/server.mjs") << "";
    std::ofstream(current / "host/app/pty.mjs") << "";
    std::ofstream(current / "host/node/bin/node") << "";
    std::ofstream(current / "runtime-manifest.json")
        << R"({"schema":2,"pelkVersion":")" << version
        << R"(","entrypoints":{"server":"host/app/server.mjs","pty":"host/app/pty.mjs"}})";
  }

  TempDir dir_;
  fs::path root_;
  RecordingApp app_;
};

TEST_F(ReconcileTest, WithoutARuntimeRootOnlyTheLaunchInstantIsNoted) {
  // A cell of its own: the process-wide one may have been set by an earlier test.
  LaunchInstant launched_at;
  reconcile_after_launch(app_, launched_at);
  EXPECT_TRUE(launched_at.get());
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_TRUE(app_.events().empty());

  // A second call keeps the first instant.
  const auto first = *launched_at.get();
  reconcile_after_launch(app_, launched_at);
  EXPECT_EQ(*launched_at.get(), first);
}

TEST_F(ReconcileTest, ClosesLeftoversAndRecordsTheLaunch) {
  fs::create_directories(root_);
  install_manifest("2.0.1");
  // A child that has exited and been waited for supplies a pid with no process behind it.
  pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  int status = 0;
  ::waitpid(gone, &status, 0);

  const int64_t now = static_cast<int64_t>(unix_now_ms());
  InstallMetrics metrics;
  metrics.records.push_back(record("ours", static_cast<uint32_t>(::getpid()), now - 50));
  metrics.records.push_back(record("gone", static_cast<uint32_t>(gone), now - 1000));
  metrics.records.push_back(record("alive", 1, now - 1000));  // process 1 lives
  write_metrics(metrics);

  reconcile_after_launch(app_);

  const auto after = install_telemetry::read(root_);
  ASSERT_EQ(after.records.size(), 4u);
  EXPECT_EQ(after.records[0].outcome, PhaseOutcome::Interrupted);
  // Durations are checked as lower bounds, as time passes between writing the records and the
  // sweep.
  EXPECT_GE(after.records[0].duration_ms, 50u);
  EXPECT_EQ(after.records[1].outcome, PhaseOutcome::Interrupted);
  EXPECT_GE(after.records[1].duration_ms, 1000u);
  EXPECT_EQ(after.records[2].outcome, PhaseOutcome::InProgress);
  const auto& launch = after.records[3];
  EXPECT_EQ(launch.phase, "app-launch");
  EXPECT_EQ(launch.outcome, PhaseOutcome::Ok);
  EXPECT_EQ(launch.attempts, 1u);
  EXPECT_EQ(launch.version, "2.0.1");
  EXPECT_EQ(launch.channel, "stable");
  EXPECT_EQ(launch.pid, static_cast<uint32_t>(::getpid()));
}

TEST_F(ReconcileTest, LaunchWithoutAnInstalledRuntimeIsRecordedAsUnknown) {
  fs::create_directories(root_);
  reconcile_after_launch(app_);
  const auto after = install_telemetry::read(root_);
  ASSERT_EQ(after.records.size(), 1u);
  EXPECT_EQ(after.records[0].phase, "app-launch");
  EXPECT_EQ(after.records[0].version, "unknown");
  // Without an installed version there is nothing to prepare, so no readiness file appears.
  EXPECT_FALSE(fs::exists(readiness_path(root_)));
}


TEST_F(ReconcileTest, RestartsOnlyABrowserPreparationLeftUnfinished) {
  using browser_readiness::BrowserState;
  const browser_readiness::BrowserArtifactRef artifact{"https://127.0.0.1:1/b.tar.gz", std::string(64, 'a'), 10};
  struct Case {
    const char* name;
    bool installed;
    std::optional<std::string> record_version;
    BrowserState state;
    bool with_artifact;
    bool restarts;
  };
  // In the older-version row the record names 1.0.0, yet the answer is 2.0.1, the installed
  // version. The stored-ready row has no browsers unpacked under the root, so ready does not hold
  // and the effective state is preparing. Unavailable and error are not taken up again, even with
  // a download recorded.
  const Case cases[] = {
      {"nothing installed", false, "2.0.1", BrowserState::Preparing, true, false},
      {"no stored record", true, std::nullopt, BrowserState::Preparing, false, false},
      {"preparing with its download", true, "2.0.1", BrowserState::Preparing, true, true},
      {"preparing without a download", true, "2.0.1", BrowserState::Preparing, false, false},
      {"download recorded for an older version", true, "1.0.0", BrowserState::Preparing, true, true},
      {"stored ready, payload gone", true, "2.0.1", BrowserState::Ready, true, true},
      {"unavailable", true, "2.0.1", BrowserState::Unavailable, true, false},
      {"error", true, "2.0.1", BrowserState::Error, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from an empty root, so that a manifest or record of the former row cannot decide this
    // one.
    fs::remove_all(root_);
    fs::create_directories(root_);
    if (c.installed) install_manifest("2.0.1");
    if (c.record_version) {
      auto record = browser_readiness::BrowserReadiness::make(*c.record_version, c.state, "m");
      if (c.with_artifact) record.artifact = artifact;
      ASSERT_TRUE(browser_readiness::write(root_, record));
    }
    EXPECT_EQ(unfinished_browser_preparation(root_), c.restarts ? std::optional<std::string>("2.0.1") : std::nullopt);
  }
}

TEST_F(ReconcileTest, ARestartedPreparationRunsForTheInstalledVersion) {
  fs::create_directories(root_);
  install_manifest("2.0.1");
  // The recorded download belongs to 1.0.0 while 2.0.1 is installed, so the version the run is
  // started for shows which of the two was used.
  auto record = browser_readiness::BrowserReadiness::make("1.0.0", browser_readiness::BrowserState::Preparing, "m");
  record.artifact = browser_readiness::BrowserArtifactRef{"https://127.0.0.1:1/b.tar.gz", std::string(64, 'a'), 10};
  ASSERT_TRUE(browser_readiness::write(root_, record));

  reconcile_after_launch(app_);

  // The run finds no download recorded for 2.0.1 and says so in the record it writes.
  wait_for_spawned_browser_preparations();
  auto stored = browser_readiness::read(root_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->version, "2.0.1");
  EXPECT_EQ(stored->state, browser_readiness::BrowserState::Error);
  EXPECT_EQ(stored->message, "No verified browser download is available yet");
}


TEST_F(ReconcileTest, APendingActivationIsCountedOrSettledAndOnlyThePendingOneIsSpared) {
  struct Case {
    const char* name;
    std::string expected_version;
    uint32_t launches_seen;
    std::optional<uint32_t> launches_after;  // none: settled, file deleted
    PhaseOutcome record_after;
  };
  // The running version is 1.0.8. The first row matches it with 0 launches seen, so the count
  // becomes 1, the file stays and the record is spared. The second already has 1, so the
  // activation is settled and its record ends interrupted. The third expected 1.0.7, so its record
  // ends failed, and the sweep, which touches only records in progress, leaves that outcome.
  const Case cases[] = {
      {"first launch of the expected version", "1.0.8", 0, 1u, PhaseOutcome::InProgress},
      {"second launch without a usable window", "1.0.8", 1, std::nullopt, PhaseOutcome::Interrupted},
      {"another version came up", "1.0.7", 0, std::nullopt, PhaseOutcome::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    InstallMetrics metrics;
    // Left by the process that installed the update, which had our id: the sweep would
    // close it were it not spared.
    auto activate = record("activation-op", static_cast<uint32_t>(::getpid()),
                           static_cast<int64_t>(unix_now_ms()) - 1000);
    activate.phase = "update-activate";
    metrics.records.push_back(activate);
    write_metrics(metrics);
    ASSERT_TRUE(desktop_update::write_pending_activation(
        root_, desktop_update::PendingActivation{"activation-op", c.expected_version, c.launches_seen}));

    reconcile_after_launch(app_);

    auto pending = desktop_update::read_pending_activation(root_);
    // A deleted file and an empty launches_after compare equal, so one check covers both the
    // counted and the settled rows.
    EXPECT_EQ(pending ? std::optional(pending->launches_seen) : std::nullopt, c.launches_after);
    const auto after = install_telemetry::read(root_);
    ASSERT_EQ(after.records.size(), 2u);
    EXPECT_EQ(after.records[0].outcome, c.record_after);
    EXPECT_EQ(after.records[1].phase, "app-launch");
  }
}

}  // namespace
}  // namespace pelk::bootstrap
