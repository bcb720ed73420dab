/*
 * Exercises the runtime repair against releases that `InstallRoad` packs and publishes. Where a
 * test needs a finished install, it makes one, damages it on disk and then calls the repair. The
 * outcome is read from several sides: the returned status or error, the progress events, the
 * recorded installer calls and requests, and the archive, journal and timing records left under
 * the root. A successful install or repair also spawns a browser preparation that runs alongside
 * the test, so its events are filtered out or waited for before the results are compared.
 */
#include "bootstrap/repair.h"

#include <gtest/gtest.h>

#include "bootstrap/browser_preparation.h"
#include "bootstrap/install.h"
#include "bootstrap/runtime_root.h"
#include "common/crypto.h"
#include "browser_readiness/browser_readiness.h"
#include "install_telemetry/install_metrics.h"
#include "runtime_transaction/runtime_transaction.h"
#include "support/install_road.h"

namespace pelk::bootstrap {
namespace {

namespace fs = std::filesystem;
using install_telemetry::PhaseOutcome;
using runtime_transaction::RuntimeTransactionPhase;
using testing::await_browser_preparation;
using testing::InstallRoad;
using testing::PackedRelease;
using testing::RecordingApp;
using testing::records_of;

// Drops the events of the browser preparation, which runs alongside and may add them at any
// moment. An event must pass both conditions to stay, so what remains is the order of the
// runtime's own phases.
std::vector<std::string> phases_of(const std::vector<json::OJson>& progress) {
  std::vector<std::string> out;
  for (const auto& p : progress)
    if (p.at("kind") != "browsers" && p.at("phase") != "browsers-ready") out.push_back(p.at("phase"));
  return out;
}

// Gives each test its own release road and event recorder. `app_` sees only what the test body
// does, because `installed` records its events in an app of its own.
class RepairTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so preparations that a test spawned have ended by the
  // time `road_` and its files go.
  void TearDown() override { wait_for_spawned_browser_preparations(); }
  // A completed install of `version`, its browser preparation settled and its events and
  // installer calls cleared, so that each test sees only what the repair does.
  PackedRelease installed(const std::string& version, const std::vector<std::string>& options = {}) {
    PackedRelease release = road_.pack(version, options);
    road_.publish(release);
    RecordingApp app;
    auto status = install_runtime(app, road_.trust());
    // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function
    // returning `PackedRelease` cannot do.
    EXPECT_TRUE(status) << status.error().text;
    await_browser_preparation(road_.root(), version);
    road_.clear_installer_calls();
    road_.https().clear_requests();
    return release;
  }
  // Takes away the server file but leaves the manifest, so `installed_version` still names the
  // version while `runtime_ready` turns false. That pair of answers is what sends the repair to
  // the cached archive of the same version and makes it delete the old release directory first.
  void break_runtime() { fs::remove(road_.root() / "current/host/app/server.mjs"); }

  InstallRoad road_;
  RecordingApp app_;
};

TEST_F(RepairTest, RepairsABrokenRuntimeFromTheCacheAndThenRollsBackAFailedInstall) {
  installed("1.0.0");
  const fs::path root = road_.root();
  break_runtime();
  ASSERT_FALSE(runtime_ready(root));

  // The install left its journal at "activated"; the repair starts it again and ends there.
  auto repaired = repair_runtime(app_, road_.trust());
  ASSERT_TRUE(repaired) << repaired.error().text;
  EXPECT_TRUE(repaired->ready);
  EXPECT_EQ(repaired->installed_version, std::optional<std::string>("1.0.0"));

  const auto progress = InstallRoad::progress(app_);
  // Only the first three events have a fixed place: the preparation is spawned after "ready", so
  // its events can follow but not come between.
  ASSERT_GE(progress.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"unpacking", "Repairing Pelk 1.0.0 from the cached payload"},
      {"activating", "Refreshing Pelk 1.0.0 access"},
      {"ready", "Pelk 1.0.0 repaired"}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(progress[i], (json::OJson{{"phase", expected[i].first}, {"kind", "runtime"}, {"receivedBytes", 0},
                                        {"totalBytes", 0}, {"attempt", 0}, {"message", expected[i].second}}));
  }
  // Requests as such are allowed, since the spawned preparation runs alongside. What must not
  // happen is that the repair opens by asking for the release manifest.
  EXPECT_TRUE(road_.https().requests().empty() ||
              road_.https().requests().front()["path"] != "/node/stable/manifest.json");
  EXPECT_EQ(road_.installer_calls(),
            (std::vector<std::string>{"install " + (root / "staging/pelk-1.0.0-repair").string(),
                                      "activate pelk-1.0.0"}));
  EXPECT_FALSE(fs::exists(root / "staging/pelk-1.0.0-repair"));
  // The archive outlives a successful repair, so that the next one can work offline too.
  EXPECT_TRUE(fs::exists(root / "artifacts/pelk-1.0.0-runtime.tar.gz"));
  EXPECT_EQ(runtime_transaction::read(root, "1.0.0")->phase, RuntimeTransactionPhase::Activated);
  auto repair_records = records_of(root, "repair-runtime");
  ASSERT_EQ(repair_records.size(), 1u);
  EXPECT_EQ(repair_records[0].outcome, PhaseOutcome::Ok);
  EXPECT_EQ(repair_records[0].version, "1.0.0");
  // Lets the first repair's preparation settle before the runtime is broken a second time.
  await_browser_preparation(root, "1.0.0");

  // Now the script's "install" exits with 2: "rollback" runs with the same script, and the
  // command rejects with the runner's text, which standard error shows too.
  break_runtime();
  road_.clear_installer_calls();
  // The file's content is the exit code that the fixture installer uses for "install"; it comes
  // back below as "exit status: 2".
  std::ofstream(root / "fixture-fail-install") << "2";
  ::testing::internal::CaptureStderr();
  // The command passes no trust of its own, so this works only because the repair stops at the
  // failed "install" and never reaches the full install, which would need the road's trust.
  auto failed = bootstrap_repair(app_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed);
  const std::string text = "packaged runtime installer failed (exit status: 2): fixture installer: forced failure of install";
  EXPECT_EQ(failed.error().text, text);
  // Searches instead of comparing the whole capture, as other lines may share standard error. The
  // newline in the needle shows that the text ends its line.
  EXPECT_NE(err.find("Pelk runtime repair failed: " + text + "\n"), std::string::npos) << err;
  // "rollback" follows "install" directly; "activate" is not tried after a failure.
  EXPECT_EQ(road_.installer_calls(), (std::vector<std::string>{
                                         "install " + (root / "staging/pelk-1.0.0-repair").string(), "rollback"}));
  auto rollback = records_of(root, "rollback-runtime");
  ASSERT_EQ(rollback.size(), 1u);
  EXPECT_EQ(rollback[0].outcome, PhaseOutcome::Ok);
  repair_records = records_of(root, "repair-runtime");
  // Records add up over the two repairs in this root: index 0 is the success above, index 1 this
  // failure.
  ASSERT_EQ(repair_records.size(), 2u);
  EXPECT_EQ(repair_records[1].outcome, PhaseOutcome::Failed);
  // The staging directory stays for the next try.
  EXPECT_TRUE(fs::exists(root / "staging/pelk-1.0.0-repair"));
}


// With neither an installed version nor a cached archive, the repair hands over to the install
// before it starts its timer, which is why no "repair-runtime" record may exist afterwards.
TEST_F(RepairTest, WithNothingToRepairFromItInstalls) {
  const PackedRelease release = road_.pack("1.0.0");
  road_.publish(release);
  auto answer = repair_runtime(app_, road_.trust());
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_TRUE(answer->ready);
  EXPECT_EQ(phases_of(InstallRoad::progress(app_)).front(), "manifest");
  EXPECT_TRUE(records_of(road_.root(), "repair-runtime").empty());
}

// Each case damages a finished install in another way that keeps the cache from serving. The
// result must be the same for all: a full install from the network, a ready runtime and the
// published archive back in the cache.
TEST_F(RepairTest, FallsBackToAFullInstallWhenTheCacheCannotServe) {
  struct Case {
    const char* name;
    std::function<void(InstallRoad&, const fs::path& archive)> arrange;
    bool unpacking_first;  // the repair got as far as its own "unpacking"
  };
  const std::vector<Case> cases = {
      {"only another version is cached",
       [](InstallRoad&, const fs::path& archive) {
         // The installed manifest still says 1.0.0, so that version is looked up and the
         // newer-looking 2.0.0 archive is not considered. The lookup fails before "unpacking" is
         // announced.
         fs::rename(archive, archive.parent_path() / "pelk-2.0.0-runtime.tar.gz");
       },
       false},
      {"cached archive without its installer script",
       [](InstallRoad& road, const fs::path& archive) {
         fs::remove(runtime_transaction::journal_path(road.root(), "1.0.0"));  // no digest to hold it to
         auto faulty = road.pack("1.0.0", {"--omit", "host/app/scripts/bootstrap-packaged-runtime.mjs"});
         fs::copy_file(faulty.runtime.path, archive, fs::copy_options::overwrite_existing);
       },
       true},
      {"cached archive differs from the journal's digest",
       [](InstallRoad& road, const fs::path& archive) {
         // The journal stays in place here. The left-out file is not one the repair looks for, so
         // it is the digest comparison that turns this archive away.
         auto other = road.pack("1.0.0", {"--omit", "host/pi/extensions/README.md"});
         fs::copy_file(other.runtime.path, archive, fs::copy_options::overwrite_existing);
       },
       true},
      {"cached archive does not unpack",
       [](InstallRoad& road, const fs::path& archive) {
         // Without a journal the digest check is skipped, so the archive gets as far as the
         // unpacking. That fails, reading the archive fails as well, and so it is deleted instead
         // of kept.
         fs::remove(runtime_transaction::journal_path(road.root(), "1.0.0"));
         std::ofstream(archive, std::ios::trunc) << "not a gzip stream";
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A road for each case keeps the archives, journals and records apart; the count of one
    // "repair-runtime" record below depends on it.
    InstallRoad road;
    const PackedRelease release = road.pack("1.0.0");
    road.publish(release);
    {
      RecordingApp first;
      ASSERT_TRUE(install_runtime(first, road.trust()));
      // Waits inside the block, while `first` still exists.
      wait_for_spawned_browser_preparations();
    }
    const fs::path root = road.root();
    const fs::path archive = root / "artifacts/pelk-1.0.0-runtime.tar.gz";
    fs::remove(root / "current/host/app/server.mjs");
    c.arrange(road, archive);
    road.clear_installer_calls();
    road.https().clear_requests();

    RecordingApp app;
    auto answer = repair_runtime(app, road.trust());
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_TRUE(answer->ready);
    wait_for_spawned_browser_preparations();

    const auto phases = phases_of(InstallRoad::progress(app));
    ASSERT_FALSE(phases.empty());
    if (c.unpacking_first) {
      EXPECT_EQ(InstallRoad::progress(app).front()["message"], "Repairing Pelk 1.0.0 from the cached payload");
      EXPECT_EQ(phases[1], "manifest");
    } else {
      EXPECT_EQ(phases[0], "manifest");
    }
    // The full install fetched the release again and ran from its own staging directory.
    EXPECT_EQ(road.https().requests().at(0)["path"], "/node/stable/manifest.json");
    EXPECT_EQ(road.installer_calls().at(0), "install " + (root / "staging/pelk-1.0.0").string());
    EXPECT_FALSE(fs::exists(root / "staging/pelk-1.0.0-repair"));
    // Compares with the digest of the first packing, so a damaged or exchanged archive left in the
    // cache would show.
    EXPECT_EQ(crypto::sha256_hex(testing::slurp(archive)), release.runtime.sha256);
    auto repair = records_of(root, "repair-runtime");
    ASSERT_EQ(repair.size(), 1u);
    // The timer spans the fall-back too, so a repair that ends in a successful full install counts
    // as Ok.
    EXPECT_EQ(repair[0].outcome, PhaseOutcome::Ok);
  }
}

// Separates the two ways an unpacking can fail. The archive itself still reads well here, so the
// error is returned and the archive stays, where an unreadable one would be deleted and fetched
// again.
TEST_F(RepairTest, AnUnpackingThatFailsForALocalReasonKeepsTheVerifiedArchive) {
  const PackedRelease release = installed("1.0.0");
  const fs::path root = road_.root();
  const fs::path archive = root / "artifacts/pelk-1.0.0-runtime.tar.gz";
  break_runtime();
  // A file in the place of `staging`: the repair staging directory cannot be made, as on a
  // read-only or full disk.
  fs::remove_all(root / "staging");
  std::ofstream(root / "staging") << "in the way";

  auto answer = repair_runtime(app_, road_.trust());
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().text.find("os error"), std::string::npos) << answer.error().text;
  EXPECT_EQ(crypto::sha256_hex(testing::slurp(archive)), release.runtime.sha256);
  // Looks through all requests since `installed` cleared the list, not just the first, because the
  // preparation may add its own.
  auto fetched_manifest = [&] {
    for (const auto& r : road_.https().requests())
      if (r["path"] == "/node/stable/manifest.json") return true;
    return false;
  };
  EXPECT_FALSE(fetched_manifest()) << "no fall-back to a network install";
  EXPECT_EQ(records_of(root, "repair-runtime").at(0).outcome, PhaseOutcome::Failed);

  // Once the disk is fixed the same archive repairs the runtime, still without the network.
  fs::remove(root / "staging");
  RecordingApp app;
  auto repaired = repair_runtime(app, road_.trust());
  ASSERT_TRUE(repaired) << repaired.error().text;
  EXPECT_TRUE(repaired->ready);
  EXPECT_FALSE(fetched_manifest());
}

// Both texts carry a phase that an accepted journal would have restarted and checkpointed forward,
// which would rewrite the file. Finding it unchanged to the byte shows that the repair ran without
// a journal: the first text fails on its version, the second on its schema.
TEST_F(RepairTest, AJournalOfAnotherVersionOrSchemaIsLeftAlone) {
  for (const char* journal_text :
       {R"({"schema":1,"version":"9.9.9","channel":"stable","runtimeSha256":"","browserSha256":"","phase":"activated"})",
        R"({"schema":2,"version":"1.0.0","channel":"stable","runtimeSha256":"","browserSha256":"","phase":"activated"})"}) {
    SCOPED_TRACE(journal_text);
    installed("1.0.0");
    const fs::path journal = runtime_transaction::journal_path(road_.root(), "1.0.0");
    std::ofstream(journal, std::ios::trunc) << journal_text;
    break_runtime();
    RecordingApp app;
    auto answer = repair_runtime(app, road_.trust());
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_TRUE(answer->ready);
    EXPECT_EQ(testing::slurp(journal), journal_text);
    wait_for_spawned_browser_preparations();
  }
}

TEST_F(RepairTest, AFailedActivateRollsBackAndKeepsTheJournalWhereItGot) {
  installed("1.0.0");
  break_runtime();
  ::setenv("PELK_FIXTURE_FAIL", "activate:3", 1);
  // The variable is process-wide, so it is unset right after the call, before an assertion can
  // leave the test.
  auto answer = repair_runtime(app_, road_.trust());
  ::unsetenv("PELK_FIXTURE_FAIL");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text,
            "packaged runtime installer failed (exit status: 3): fixture installer: forced failure of activate");
  std::vector<std::string> subcommands;
  // Keeps the word before the first space. "rollback" has no argument, so `find` gives npos and
  // the whole line is kept.
  for (const auto& line : road_.installer_calls()) subcommands.push_back(line.substr(0, line.find(' ')));
  EXPECT_EQ(subcommands, (std::vector<std::string>{"install", "activate", "rollback"}));
  // The checkpoints after "install" were written, the one after "activate" was not, and
  // `rollback_runtime` writes none. The next repair finds this phase past "version_installed" and
  // restarts the journal.
  EXPECT_EQ(runtime_transaction::read(road_.root(), "1.0.0")->phase, RuntimeTransactionPhase::SmokePassed);
  EXPECT_EQ(records_of(road_.root(), "rollback-runtime").size(), 1u);
  EXPECT_EQ(records_of(road_.root(), "repair-runtime").at(0).outcome, PhaseOutcome::Failed);
  EXPECT_EQ(phases_of(InstallRoad::progress(app_)), (std::vector<std::string>{"unpacking", "activating"}));
}

// `installed_version` only asks for a version that is not blank, so "1.0 beta" gets through and is
// refused later, for its space, when the archive path is built. By then the timer runs, hence a
// Failed record with the raw version, but no phase has been announced, hence no events.
TEST_F(RepairTest, AnInstalledVersionOutsideTheReleaseSetFails) {
  const fs::path current = road_.root() / "current";
  fs::create_directories(current);
  std::ofstream(current / "runtime-manifest.json")
      << R"({"pelkVersion":"1.0 beta","entrypoints":{"server":"s.mjs","pty":"p.mjs"}})";
  auto answer = repair_runtime(app_, road_.trust());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, "unsafe release version: 1.0 beta");
  auto repair = records_of(road_.root(), "repair-runtime");
  ASSERT_EQ(repair.size(), 1u);
  EXPECT_EQ(repair[0].outcome, PhaseOutcome::Failed);
  EXPECT_EQ(repair[0].version, "1.0 beta");
  EXPECT_TRUE(app_.events().empty());
}

}  // namespace
}  // namespace pelk::bootstrap
