/*
 * Runs the check and install operations end to end on an UpdateRig, which serves the release,
 * records the app's events and supplies a fake dpkg. A test typically seeds the state, chooses the
 * server's answer, runs one operation and compares the returned state with the stored one, the
 * published events, the restart count and the telemetry records. The table tests reuse one rig for
 * all their cases, so they look at events from a saved index onwards.
 */
#include "desktop_update/update_operations.h"

#include <gtest/gtest.h>

#include "desktop_update/activation.h"
#include "desktop_update/update_test_support.h"
#include "install_telemetry/install_metrics.h"

namespace pelk::desktop_update {
namespace {

using namespace desktop_update::testing;
using install_telemetry::PhaseOutcome;
using P = DesktopUpdatePhase;

// Merges neighbouring states of the same phase, so a test can compare the order of phases without
// knowing how many chunks arrived: downloading, downloading, installing gives downloading,
// installing. A phase that came back later would show up a second time.
std::vector<P> phases(const std::vector<DesktopUpdateState>& states) {
  std::vector<P> out;
  for (auto& s : states)
    if (out.empty() || out.back() != s.phase) out.push_back(s.phase);
  return out;
}

// Answers the first record of that phase, or null when there is none. The pointer leads into
// m.records, so the metrics object has to outlive it.
const install_telemetry::PhaseRecord* record(const install_telemetry::InstallMetrics& m, std::string_view phase) {
  for (auto& r : m.records)
    if (r.phase == phase) return &r;
  return nullptr;
}

class UpdateOperationsTest : public ::testing::Test {
 protected:
  UpdateRig rig;
};

TEST_F(UpdateOperationsTest, CheckPublishesCheckingThenItsAnswer) {
  struct Case {
    const char* name;
    int status;  // 0: serve a 1.0.9 release
    bool scheduled;
    DesktopUpdateState want;
  };
  // The byte counts 5 and 10 are seeded and expected back in each row, as a check leaves them
  // alone. In the failing row the old version and the schedule stay too, because failed() changes
  // just the phase and the code.
  const Case cases[] = {
      {"newer, not scheduled", 0, false, {P::Available, "1.0.9", false, 5, 10}},
      {"newer, scheduled", 0, true, {P::Scheduled, "1.0.9", true, 5, 10}},
      {"nothing newer", 204, true, {P::UpToDate, std::nullopt, false, 5, 10}},
      {"check fails", 500, true, {P::Failed, "0.9.0", true, 5, 10, "check_failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.status)
      rig.serve_status(c.status);
    else
      rig.serve("1.0.9", "package");
    // The seed carries an old error code and an old version, so a row that expects no code or
    // 1.0.9 proves that the check cleared or replaced them.
    rig.set_state({P::Idle, "0.9.0", c.scheduled, 5, 10, "install_failed"});
    // Events pile up over the cases; this case's own begin at this index.
    size_t before = rig.app.events().size();
    auto r = desktop_update_check(rig.app);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(read_state(), c.want);
    auto published = rig.published();
    ASSERT_EQ(published.size() - before, 2u);
    EXPECT_EQ(published[before].phase, P::Checking);
    EXPECT_EQ(published[before].error_code, std::nullopt);
  }
}

TEST_F(UpdateOperationsTest, CheckWithoutAnUpdaterRejectsAndLeavesNoCheckingBehind) {
  // The updater is looked up after "checking" has been published. The call answers the updater's
  // own error text, while check_failed appears in the state alone.
  rig.app.updater_plugin = nullptr;
  auto r = desktop_update_check(rig.app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "the updater is not available");
  EXPECT_EQ(current(rig.app).phase, P::Failed);
  EXPECT_EQ(current(rig.app).error_code, std::optional<std::string>("check_failed"));
}

TEST_F(UpdateOperationsTest, InstallDownloadsInstallsStagesTheActivationAndRestarts) {
  const std::string deb = build_deb(rig.tmp.path(), "1.0.9");
  rig.serve("1.0.9", deb);
  // Starts out scheduled: the final state below expects the flag to be false, so that a finished
  // install is not run again at the next launch.
  rig.set_state({P::Scheduled, "1.0.9", true, 0, std::nullopt, std::nullopt});
  auto r = desktop_update_install(rig.app);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(rig.app.restarts, 1);
  EXPECT_EQ(rig.installed_package(), deb);

  auto published = rig.published();
  EXPECT_EQ(phases(published), (std::vector<P>{P::Downloading, P::Installing, P::RelaunchPending}));
  EXPECT_EQ(published.front().downloaded_bytes, 0u);
  // Every chunk publishes its running total and the announced size.
  uint64_t last = 0;
  for (auto& s : published) {
    if (s.phase != P::Downloading) continue;
    EXPECT_GE(s.downloaded_bytes, last);
    last = s.downloaded_bytes;
    // The first publication has 0 bytes and no total yet, so the announced size is checked only
    // once bytes have been counted.
    if (s.downloaded_bytes) {
      EXPECT_EQ(s.total_bytes, std::optional<uint64_t>(deb.size()));
    }
  }
  EXPECT_EQ(last, deb.size());
  DesktopUpdateState want{P::RelaunchPending, "1.0.9", false, deb.size(), deb.size()};
  EXPECT_EQ(read_state(), want);

  auto metrics = install_telemetry::read(rig.root());
  const auto* download = record(metrics, "update-download");
  const auto* install = record(metrics, "update-install");
  const auto* activate = record(metrics, "update-activate");
  ASSERT_TRUE(download && install && activate);
  EXPECT_EQ(download->outcome, PhaseOutcome::Ok);
  EXPECT_EQ(download->bytes, std::optional<uint64_t>(deb.size()));
  EXPECT_EQ(download->version, "1.0.9");
  EXPECT_EQ(download->channel, "stable");
  EXPECT_EQ(install->outcome, PhaseOutcome::Ok);
  EXPECT_EQ(activate->outcome, PhaseOutcome::InProgress);
  // begin_activation opened the update-activate record just before the restart, and nothing in
  // this run closes it. The stored activation refers to that record by its operation id, so the
  // two must agree.
  auto activation = read_pending_activation(rig.root());
  ASSERT_TRUE(activation);
  EXPECT_EQ(*activation, (PendingActivation{activate->operation_id, "1.0.9", 0}));
}

TEST_F(UpdateOperationsTest, InstallFailuresAfterTheDownloadBeganAreAnsweredAsFailedStates) {
  const std::string deb = build_deb(rig.tmp.path(), "1.0.9");
  // Signing this longer file with the right key gives a signature that is well formed but covers
  // other bytes than the package served.
  spill(rig.tmp.path() / "other.deb", deb + "tampered");
  spill(rig.tmp.path() / "good.deb", deb);
  // A second key pair: its signature covers the right bytes, so the key is the only thing wrong
  // with it.
  MinisignKeys stranger(rig.tmp.path() / "stranger");
  struct Case {
    const char* name;
    std::string package;
    std::optional<std::string> signature;
    // When false, the server announces no size and the published total has to stay empty.
    bool content_length;
    // Selects the expectations below: when false the package request is answered with 503, so the
    // install step is never reached.
    bool download_completes;
  };
  // Every refusal of the package comes after its complete download.
  const Case cases[] = {
      {"signed by another key", deb, stranger.sign(rig.tmp.path() / "good.deb"), true, true},
      {"unreadable signature", deb, std::string("bm90IGEgc2lnbmF0dXJl"), true, true},
      {"bytes that do not match", deb, rig.keys.sign(rig.tmp.path() / "other.deb"), true, true},
      {"not a Debian archive", "plain text, no package", std::nullopt, false, true},
      {"version differs", build_deb(rig.tmp.path(), "1.0.10"), std::nullopt, true, true},
      {"download fails", "", std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's state and telemetry. record() answers the first match, so an
    // older record left here could be taken for this case's.
    std::filesystem::remove_all(rig.root());
    rig.serve("1.0.9", c.package, c.content_length, c.signature);
    if (!c.download_completes)
      rig.server.set_routes({{"/latest.json", {{"file", "latest.json"}}}, {"/pkg.deb", {{"status", 503}}}});
    rig.set_state({P::Scheduled, "1.0.9", true, 0, std::nullopt, std::nullopt});
    size_t before = rig.app.events().size();
    auto r = desktop_update_install(rig.app);
    // A failed install is still a successful call that carries a failed state, so the outcome has
    // to be read from the phase and not from the truth of r.
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->phase, P::Failed);
    EXPECT_EQ(r->error_code, std::optional<std::string>("install_failed"));
    EXPECT_TRUE(r->scheduled_for_next_launch) << "a failed install is tried again at the next launch";
    EXPECT_EQ(rig.app.restarts, 0);
    EXPECT_FALSE(read_pending_activation(rig.root()));

    auto published = rig.published();
    // Cuts off the earlier cases' publications, since the phase comparisons below look at the
    // whole vector.
    published.erase(published.begin(), published.begin() + static_cast<std::ptrdiff_t>(before));
    for (size_t i = before; i < rig.app.events().size(); ++i)
      EXPECT_EQ(rig.app.events()[i].name, "pelk://desktop-update-state");
    auto metrics = install_telemetry::read(rig.root());
    const auto* download = record(metrics, "update-download");
    ASSERT_TRUE(download);
    EXPECT_EQ(download->version, "1.0.9");
    if (c.download_completes) {
      EXPECT_EQ(phases(published), (std::vector<P>{P::Downloading, P::Installing, P::Failed}));
      EXPECT_EQ(published.back().downloaded_bytes, c.package.size());
      // The download is recorded as Ok although the install failed: the completion callback closed
      // its timer before the package was refused.
      EXPECT_EQ(download->outcome, PhaseOutcome::Ok);
      EXPECT_EQ(download->bytes, std::optional<uint64_t>(c.package.size()));
      ASSERT_TRUE(record(metrics, "update-install"));
      EXPECT_EQ(record(metrics, "update-install")->outcome, PhaseOutcome::Failed);
      EXPECT_EQ(record(metrics, "update-install")->version, "1.0.9");
      EXPECT_TRUE(rig.installed_package().empty()) << "dpkg must not run";
      for (auto& s : published)
        if (s.phase == P::Downloading && s.downloaded_bytes && !c.content_length) {
          EXPECT_EQ(s.total_bytes, std::nullopt);
        }
    } else {
      EXPECT_EQ(phases(published), (std::vector<P>{P::Downloading, P::Failed}));
      EXPECT_EQ(download->outcome, PhaseOutcome::Failed);
      // The completion callback never ran, so the install timer was not started and leaves no
      // record.
      EXPECT_FALSE(record(metrics, "update-install"));
    }
  }
}

TEST_F(UpdateOperationsTest, InstallWhoseCheckFindsNothingOrFails) {
  rig.serve_status(204);
  // Finding nothing newer ends the schedule and drops the version, while the byte counts 3 and 4
  // come back unchanged.
  rig.set_state({P::Scheduled, "1.0.9", true, 3, 4});
  auto nothing = desktop_update_install(rig.app);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, (DesktopUpdateState{P::UpToDate, std::nullopt, false, 3, 4}));

  rig.serve_status(500);
  // When the install's own check fails, the call returns before its first modify, so the state,
  // the schedule and the number of events must stay as they were. The check operation would
  // publish a failed state in the same situation.
  DesktopUpdateState held{P::Scheduled, "1.0.9", true};
  rig.set_state(held);
  size_t before = rig.app.events().size();
  auto r = desktop_update_install(rig.app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "update_check_failed");
  EXPECT_EQ(current(rig.app), held);
  EXPECT_EQ(rig.app.events().size(), before);

  rig.app.updater_plugin = nullptr;
  auto none = desktop_update_install(rig.app);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "the updater is not available");
}

TEST_F(UpdateOperationsTest, UnstorableRelaunchStateStagesNothingAndDoesNotRestart) {
  rig.serve("1.0.9", build_deb(rig.tmp.path(), "1.0.9"));
  // The fake dpkg makes the state file's directory unwritable, as a full disk would.
  spill(rig.fake_dpkg, "#!/bin/sh\nrm -rf \"$PELK_RUNTIME_ROOT/update\" && echo x > \"$PELK_RUNTIME_ROOT/update\"\n");
  // The script exits with success, so the installation itself goes through and the first thing to
  // fail is storing the relaunch state. The call returns there, ahead of begin_activation and the
  // restart.
  auto r = desktop_update_install(rig.app);
  ASSERT_FALSE(r);
  EXPECT_EQ(rig.app.restarts, 0);
  EXPECT_FALSE(read_pending_activation(rig.root()));
  // Memory still holds the last state that could be stored, because the value is replaced only
  // after the file has been written.
  EXPECT_EQ(current(rig.app).phase, P::Installing);
}

}  // namespace
}  // namespace pelk::desktop_update
