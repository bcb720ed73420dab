#include "desktop_update/activation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "desktop_update/update_state.h"
#include "install_telemetry/install_metrics.h"
#include "install_telemetry/phase_timer.h"
#include "process_lock/process_lock.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"
#include "support/failing_sync.h"

namespace pelk::desktop_update {
namespace {

namespace fs = std::filesystem;
using install_telemetry::InstallMetrics;
using install_telemetry::PhaseOutcome;
using install_telemetry::PhaseRecord;

class ActivationTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("PELK_RUNTIME_ROOT", root().c_str(), 1); }
  fs::path root() const { return tmp.path() / "root"; }
  void write_activation_text(const std::string& text) {
    fs::create_directories(root());
    ASSERT_TRUE(files::atomic_write(activation_file(root()), text));
  }
  // A metrics file holding records with the given ids, all "in_progress".
  void write_records(const std::vector<std::string>& ids, int64_t at_ms = 1000) {
    InstallMetrics m;
    for (auto& id : ids) {
      PhaseRecord r;
      r.operation_id = id;
      r.pid = 1;
      r.phase = "update-activate";
      r.at_ms = at_ms;
      r.version = "1.0.9";
      r.channel = "stable";
      m.records.push_back(r);
    }
    m.dropped_records = 3;
    fs::create_directories(root());
    ASSERT_TRUE(files::atomic_write(install_telemetry::metrics_path(root()), install_telemetry::serialize(m)));
  }
  const PhaseRecord* find(const InstallMetrics& m, const std::string& id) {
    for (auto& r : m.records)
      if (r.operation_id == id) return &r;
    return nullptr;
  }

  pelk::testing::TempDir tmp;
};

TEST_F(ActivationTest, FileFormAndReadingRules) {
  PendingActivation a{"op-1", "1.0.9", 1};
  EXPECT_EQ(activation_json(a), R"({"operationId":"op-1","expectedVersion":"1.0.9","launchesSeen":1})");
  ASSERT_TRUE(write_pending_activation(root(), a));
  EXPECT_EQ(files::read_file(activation_file(root())).value(), activation_json(a));
  EXPECT_EQ(read_pending_activation(root()), a);

  struct Case {
    const char* text;
    std::optional<PendingActivation> want;
  };
  const Case cases[] = {
      {R"({"operationId":"op","expectedVersion":"1.0.9"})", PendingActivation{"op", "1.0.9", 0}},
      {R"({"operationId":"op","expectedVersion":"1.0.9","launchesSeen":2,"x":true})", PendingActivation{"op", "1.0.9", 2}},
      {R"({"operationId":"op"})", std::nullopt},
      {R"({"operationId":"op","expectedVersion":"1.0.9","launchesSeen":-1})", std::nullopt},
      {R"({"operationId":"op","expectedVersion":1})", std::nullopt},
      {R"({"operationId":"op","operationId":"op","expectedVersion":"1.0.9"})", std::nullopt},
      {"{", std::nullopt},
  };
  for (const auto& c : cases) {
    write_activation_text(c.text);
    EXPECT_EQ(read_pending_activation(root()), c.want) << c.text;
  }
  fs::remove(activation_file(root()));
  EXPECT_EQ(read_pending_activation(root()), std::nullopt);
}

TEST_F(ActivationTest, BeginLeavesTheRecordOpenAcrossTheRestart) {
  begin_activation(root(), "1.0.9", "beta");
  auto a = read_pending_activation(root());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->expected_version, "1.0.9");
  EXPECT_EQ(a->launches_seen, 0u);
  auto m = install_telemetry::read(root());
  const PhaseRecord* r = find(m, a->operation_id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->phase, "update-activate");
  EXPECT_EQ(r->outcome, PhaseOutcome::InProgress);
  EXPECT_EQ(r->channel, "beta");
}

TEST_F(ActivationTest, BeginWhoseFileCannotBeWrittenClosesTheRecord) {
  // A directory where the file should be: the rename over it fails.
  fs::create_directories(activation_file(root()) / "occupied");
  begin_activation(root(), "1.0.9", "stable");
  auto m = install_telemetry::read(root());
  ASSERT_EQ(m.records.size(), 1u);
  EXPECT_EQ(m.records[0].outcome, PhaseOutcome::Interrupted);
}

TEST_F(ActivationTest, ReconciliationSettlesOrCountsByVersionAndLaunches) {
  struct Case {
    const char* name;
    std::string expected;
    uint32_t seen;
    PhaseOutcome record_after;
    bool file_after;
  };
  const Case cases[] = {
      {"another version started", "1.0.9", 0, PhaseOutcome::Failed, false},
      {"another version, counted before", "1.0.9", 1, PhaseOutcome::Failed, false},
      {"first launch of the expected version", "1.0.8", 0, PhaseOutcome::InProgress, true},
      {"second launch without a usable window", "1.0.8", 1, PhaseOutcome::Interrupted, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_records({"op"});
    ASSERT_TRUE(write_pending_activation(root(), {"op", c.expected, c.seen}));
    auto spared = reconcile_pending_activation(root(), "1.0.8");
    auto m = install_telemetry::read(root());
    ASSERT_TRUE(find(m, "op"));
    EXPECT_EQ(find(m, "op")->outcome, c.record_after);
    EXPECT_EQ(fs::exists(activation_file(root())), c.file_after);
    if (c.file_after) {
      EXPECT_EQ(spared, std::optional<std::string>("op"));
      EXPECT_EQ(read_pending_activation(root())->launches_seen, 1u);
    } else {
      EXPECT_EQ(spared, std::nullopt);
    }
  }
  fs::remove(activation_file(root()));
  EXPECT_EQ(reconcile_pending_activation(root(), "1.0.8"), std::nullopt);
}

TEST_F(ActivationTest, SettleRules) {
  // 205 records: the newest 200 stay, whether or not one matched.
  std::vector<std::string> ids;
  for (int i = 0; i < 205; ++i) ids.push_back("op-" + std::to_string(i));
  write_records(ids);
  const uint64_t counter = install_telemetry::RECORDING_FAILURES.load();
  ASSERT_TRUE(write_pending_activation(root(), {"missing", "1.0.9", 1}));
  EXPECT_EQ(settle_activation(root(), "missing", PhaseOutcome::Ok), std::nullopt);
  EXPECT_FALSE(fs::exists(activation_file(root())));
  auto m = install_telemetry::read(root());
  EXPECT_EQ(m.records.size(), 200u);
  EXPECT_EQ(m.records.front().operation_id, "op-5");
  EXPECT_EQ(m.dropped_records, 3u);
  EXPECT_EQ(install_telemetry::RECORDING_FAILURES.load(), counter);

  // A record that already has an outcome keeps it; the answer is still the given outcome.
  ASSERT_EQ(settle_activation(root(), "op-10", PhaseOutcome::Failed), PhaseOutcome::Failed);
  ASSERT_EQ(settle_activation(root(), "op-10", PhaseOutcome::Ok), PhaseOutcome::Ok);
  m = install_telemetry::read(root());
  EXPECT_EQ(find(m, "op-10")->outcome, PhaseOutcome::Failed);
  EXPECT_GT(find(m, "op-10")->duration_ms, 0u);

  // A record started in the future gets no negative duration.
  write_records({"future"}, std::numeric_limits<int64_t>::max() / 2);
  ASSERT_EQ(settle_activation(root(), "future", PhaseOutcome::Interrupted), PhaseOutcome::Interrupted);
  m = install_telemetry::read(root());
  EXPECT_EQ(m.records[0].outcome, PhaseOutcome::Interrupted);
  EXPECT_EQ(m.records[0].duration_ms, 0u);

  // A start at the far end of the past saturates instead of overflowing.
  write_records({"ancient"}, std::numeric_limits<int64_t>::min());
  ASSERT_EQ(settle_activation(root(), "ancient", PhaseOutcome::Failed), PhaseOutcome::Failed);
  m = install_telemetry::read(root());
  EXPECT_EQ(m.records[0].duration_ms, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
}

TEST_F(ActivationTest, SettleGivesUpOnALockHeldPastFiveSeconds) {
  write_records({"op"});
  ASSERT_TRUE(write_pending_activation(root(), {"op", "1.0.9", 1}));
  // Held by this very process (another thread's holder looks the same), with a fresh
  // heartbeat, so it is never taken over.
  auto held = process_lock::ProcessLock::acquire(root(), "install-metrics", std::chrono::milliseconds(100));
  ASSERT_TRUE(held) << held.error().text;
  const uint64_t counter = install_telemetry::RECORDING_FAILURES.load();
  EXPECT_EQ(settle_activation(root(), "op", PhaseOutcome::Ok), std::nullopt);
  EXPECT_EQ(install_telemetry::RECORDING_FAILURES.load(), counter + 1);
  EXPECT_FALSE(fs::exists(activation_file(root())));
  EXPECT_EQ(install_telemetry::read(root()).records[0].outcome, PhaseOutcome::InProgress);
}

TEST_F(ActivationTest, FirstUsableWindowConfirmsAndPublishesUpdated) {
  pelk::testing::RecordingApp app;
  app.manage<DesktopUpdateCoordinator>();

  // Nothing pending: nothing published.
  EXPECT_FALSE(confirm_activation_at_first_window(app, root()));
  EXPECT_TRUE(app.events().empty());

  // A pending activation whose record is gone is settled and deleted, but not published.
  write_records({"other"});
  ASSERT_TRUE(write_pending_activation(root(), {"gone", "1.0.9", 1}));
  EXPECT_FALSE(confirm_activation_at_first_window(app, root()));
  EXPECT_FALSE(fs::exists(activation_file(root())));
  EXPECT_TRUE(app.events().empty());

  // The real thing, also in the launch that only counted it.
  begin_activation(root(), "1.0.9", "stable");
  ASSERT_TRUE(reconcile_pending_activation(root(), "1.0.9"));
  app.state<DesktopUpdateCoordinator>()->set({DesktopUpdatePhase::RelaunchPending, "1.0.9", false, 7, 7});
  const std::string id = read_pending_activation(root())->operation_id;
  EXPECT_TRUE(confirm_activation_at_first_window(app, root()));
  EXPECT_FALSE(fs::exists(activation_file(root())));
  auto metrics = install_telemetry::read(root());
  ASSERT_TRUE(find(metrics, id));
  EXPECT_EQ(find(metrics, id)->outcome, PhaseOutcome::Ok);
  DesktopUpdateState want{DesktopUpdatePhase::Updated, "1.0.9"};
  EXPECT_EQ(current(app), want);
  EXPECT_EQ(read_state(), want);
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].payload, to_json(want));
}

TEST_F(ActivationTest, AnActivationThatCannotReachTheDiskIsNotWritten) {
  fs::create_directories(root());
  const PendingActivation first{"op-1", "1.0.9", 0};
  ASSERT_TRUE(write_pending_activation(root(), first));
  auto outcome = pelk::testing::run_with_failing_sync(
      [&] { return write_pending_activation(root(), PendingActivation{"op-1", "1.0.9", 1}); });
  if (outcome == pelk::testing::SyncOutcome::Unsupported) GTEST_SKIP() << "no seccomp filter for this test process";
  EXPECT_EQ(outcome, pelk::testing::SyncOutcome::WriterFailed);
  EXPECT_EQ(read_pending_activation(root()), first);
}

}  // namespace
}  // namespace pelk::desktop_update
