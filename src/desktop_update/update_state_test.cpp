/*
 * Checks the update state's JSON form, its tolerant reading from disk and the order of store, hold
 * and emit. The fixture points the runtime root at a temporary directory and registers a
 * coordinator, so each change can be compared in the file, in memory and in the recorded events.
 * The failure tests make the file unwritable, take away the root or let the sync fail, then check
 * what was left unchanged. One test runs changes from several threads to show that none is lost.
 */
#include "desktop_update/update_state.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "bootstrap/runtime_root.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"
#include "support/failing_sync.h"

namespace pelk::desktop_update {
namespace {

using P = DesktopUpdatePhase;

class UpdateStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PELK_RUNTIME_ROOT", tmp.path().c_str(), 1);
    // With a coordinator registered, publish and modify go through its mutex and value; without
    // one they would end in an error.
    app.manage<DesktopUpdateCoordinator>();
  }
  // Spelled out here instead of taken from state_path(), so moving the stored file makes these
  // tests fail.
  std::filesystem::path file() const { return tmp.path() / "update" / "desktop-state.json"; }
  // Creates the directory itself, as nothing has been published yet. The temporary stream is
  // destroyed at the end of its statement, which closes the file before read_state opens it.
  void write_file(const std::string& text) {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file()) << text;
  }

  testing::TempDir tmp;
  testing::RecordingApp app;
};

TEST_F(UpdateStateTest, SerialisesAllSixKeysInOrder) {
  // Compares the text because parsed values would not show the order of the keys.
  EXPECT_EQ(json::dump_compact(to_json(DesktopUpdateState{})),
            R"({"phase":"idle","availableVersion":null,"scheduledForNextLaunch":false,)"
            R"("downloadedBytes":0,"totalBytes":null,"errorCode":null})");
  // Each field differs from its default, so one dropped on the way out or back in would break the
  // round trip below.
  DesktopUpdateState s{P::RelaunchPending, "1.0.9", true, 7, 9, "install_failed"};
  EXPECT_EQ(json::dump_compact(to_json(s)),
            R"({"phase":"relaunch_pending","availableVersion":"1.0.9","scheduledForNextLaunch":true,)"
            R"("downloadedBytes":7,"totalBytes":9,"errorCode":"install_failed"})");
  EXPECT_EQ(parse_state(json::dump_pretty(to_json(s))).value(), s);
}

TEST_F(UpdateStateTest, ReadsStoredFileByTheReadingRules) {
  struct Case {
    const char* text;
    DesktopUpdateState want;
  };
  const DesktopUpdateState def;
  // The first three rows leave keys out, and one adds an unknown key, which is ignored. Among the
  // faulty rows, a "failed" phase next to downloadedBytes -1 reads as idle: the valid phase is
  // thrown away with the rest.
  const std::vector<Case> cases = {
      {R"({"phase":"scheduled"})", {P::Scheduled, std::nullopt, false, 0, std::nullopt, std::nullopt}},
      {R"({"phase":"available","availableVersion":"2.0.0","extra":[1]})", {P::Available, "2.0.0"}},
      {R"({"downloadedBytes":5,"totalBytes":null,"errorCode":"check_failed"})",
       {P::Idle, std::nullopt, false, 5, std::nullopt, "check_failed"}},
      // Any fault reads as the whole default, never as a partly defaulted state.
      {R"({"phase":"sleeping","availableVersion":"2.0.0","scheduledForNextLaunch":true})", def},
      {R"({"phase":null})", def},
      {R"({"phase":"failed","scheduledForNextLaunch":null})", def},
      {R"({"phase":"failed","downloadedBytes":-1})", def},
      {R"({"phase":"failed","downloadedBytes":1.5})", def},
      {R"({"phase":"failed","phase":"idle"})", def},
      {R"(["phase"])", def},
      {"not json", def},
  };
  for (const auto& c : cases) {
    write_file(c.text);
    EXPECT_EQ(read_state(), c.want) << c.text;
  }
  std::filesystem::remove(file());
  EXPECT_EQ(read_state(), def);
}

TEST_F(UpdateStateTest, PublishStoresThenHoldsThenEmits) {
  DesktopUpdateState s{P::Available, "1.0.9"};
  auto published = publish(app, s);
  ASSERT_TRUE(published) << published.error().text;
  EXPECT_EQ(files::read_file(file()).value(), json::dump_pretty(to_json(s)));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(current(app), s);
  auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "pelk://desktop-update-state");
  EXPECT_EQ(events[0].payload, to_json(s));
}

TEST_F(UpdateStateTest, ScheduleNextLaunch) {
  struct Case {
    std::optional<std::string> known_version;
    bool scheduled;
    P want;
  };
  // The known version decides the phase only when the schedule is taken back; scheduling works
  // without one.
  const std::vector<Case> cases = {
      {"1.0.9", true, P::Scheduled},
      {std::nullopt, true, P::Scheduled},
      {"1.0.9", false, P::Available},
      {std::nullopt, false, P::Idle},
  };
  for (const auto& c : cases) {
    // Any phase is overwritten, also a running download's; bytes and version stay.
    DesktopUpdateState before{P::Downloading, c.known_version, !c.scheduled, 42, 100, "install_failed"};
    // Sets memory alone, leaving the file as it was. modify starts from this value, so finding the
    // result in the file afterwards shows that the call itself stored it. The flag starts as the
    // opposite of the requested one, so it has to change.
    app.state<DesktopUpdateCoordinator>()->set(before);
    auto after = desktop_update_schedule_next_launch(app, c.scheduled);
    ASSERT_TRUE(after) << after.error().text;
    DesktopUpdateState want{c.want, c.known_version, c.scheduled, 42, 100, std::nullopt};
    EXPECT_EQ(*after, want);
    EXPECT_EQ(read_state(), want);
    EXPECT_EQ(desktop_update_status(app), want);
  }
}

TEST_F(UpdateStateTest, UnstorableStateReachesNeitherMemoryNorPages) {
  DesktopUpdateState held{P::Available, "1.0.9"};
  app.state<DesktopUpdateCoordinator>()->set(held);
  // "update" is a plain file, so the state file cannot be written under it.
  std::ofstream(tmp.path() / "update") << "x";
  auto r = desktop_update_schedule_next_launch(app, true);
  ASSERT_FALSE(r);
  // The text must come from the failed file operation, which shows that the call got as far as the
  // write.
  EXPECT_NE(r.error().text.find("os error"), std::string::npos) << r.error().text;
  EXPECT_EQ(current(app), held);
  EXPECT_TRUE(app.events().empty());

  // Recording a failure goes the same way and can fail itself; memory then still says "available",
  // not "failed".
  auto f = failed(app, "check_failed");
  EXPECT_FALSE(f);
  EXPECT_EQ(current(app), held);
  EXPECT_TRUE(app.events().empty());
}

TEST_F(UpdateStateTest, WithoutAnyRootPublishingFailsAndStatusAnswersMemory) {
  ::unsetenv("PELK_RUNTIME_ROOT");
  ::unsetenv("HOME");
  // With neither variable set there is no state path. read_state hides that behind the default
  // state, whereas publish below passes the root's own error on.
  EXPECT_EQ(read_state(), DesktopUpdateState{});
  // Differs from the default state, so the status answer below can only come from memory.
  DesktopUpdateState held{P::UpToDate};
  app.state<DesktopUpdateCoordinator>()->set(held);
  auto r = publish(app, DesktopUpdateState{P::Checking});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, bootstrap::runtime_root().error().text);
  EXPECT_EQ(desktop_update_status(app), held);
  EXPECT_TRUE(app.events().empty());
}

TEST_F(UpdateStateTest, ConcurrentChangesAreNotLost) {
  // Chunk publications from a download and a page's scheduling interleave; each
  // read-change-publish step must see the previous one's result.
  constexpr int kThreads = 4, kChunks = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kChunks; ++i)
        ASSERT_TRUE(modify(app, [](DesktopUpdateState& s) {
          s.phase = P::Downloading;
          s.downloaded_bytes += 1;
        }));
    });
  // Runs among the chunk threads at no fixed point; the checks below have to hold wherever it
  // lands.
  threads.emplace_back([&] { ASSERT_TRUE(desktop_update_schedule_next_launch(app, true)); });
  for (auto& t : threads) t.join();
  DesktopUpdateState held = current(app);
  // 4 threads with 50 changes each make 200. If two changes started from the same count, one
  // increment would vanish and the sum would fall short.
  EXPECT_EQ(held.downloaded_bytes, uint64_t{kThreads * kChunks});
  // The chunk changes set the phase but leave this flag alone, so it must survive them. The phase
  // itself is not checked, as it depends on which change came last.
  EXPECT_TRUE(held.scheduled_for_next_launch);
  EXPECT_EQ(read_state(), held);
  // The last event carries what memory and the file hold.
  EXPECT_EQ(app.events().back().payload, to_json(held));
}

TEST_F(UpdateStateTest, AStateThatCannotReachTheDiskIsNotPublished) {
  // Gives the file known content, so the check at the end can tell the old state from a new or
  // damaged one.
  ASSERT_TRUE(publish(app, DesktopUpdateState{P::UpToDate}));
  // The state is written with the durable option, so a sync that fails has to count as a failed
  // store and come back as an error from publish.
  auto outcome = testing::run_with_failing_sync([&]() -> Status {
    auto published = publish(app, DesktopUpdateState{P::Checking});
    if (!published) return published.error();
    return {};
  });
  if (outcome == testing::SyncOutcome::Unsupported) GTEST_SKIP() << "no seccomp filter for this test process";
  EXPECT_EQ(outcome, testing::SyncOutcome::WriterFailed);
  // The old file must still be whole: "checking" would mean the new state got through, and a
  // damaged file would read as the default, "idle".
  EXPECT_EQ(read_state().phase, P::UpToDate);
}

}  // namespace
}  // namespace pelk::desktop_update
