#include "lib/runtime_launch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_update/startup.h"
#include "desktop_update/update_operations.h"
#include "desktop_update/update_test_support.h"
#include "lib/runtime_supervisor.h"
#include "support/recording_app.h"

namespace pelk_desktop_lib {
namespace {

using pelk::local_runtime::RuntimeChildren;
using pelk::testing::RecordingApp;

// How long a wait in these tests may last before it counts as hung: generous, so that only a
// regression (a launch that waits on something that never comes) runs into it, and then
// fails with its message instead of hanging until ctest's time-out.
constexpr std::chrono::seconds kHung{60};

// Polls `done` until it holds or kHung has passed; answers whether it held.
template <class Fn>
bool within_deadline(Fn done) {
  const auto until = std::chrono::steady_clock::now() + kHung;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Counts the update step and the starts, and answers each start from a script.
struct Launcher {
  std::atomic<int> prepared{0};
  std::atomic<int> started{0};
  std::function<pelk::Result<RuntimeChildren>()> answer = [] { return RuntimeChildren(); };

  pelk::Status operator()(pelk::AppHandle& app) {
    return runtime_launch(
        app,
        [this](pelk::AppHandle&) {
          ++started;
          return answer();
        },
        [this](pelk::AppHandle&) { ++prepared; });
  }
};

TEST(RuntimeLaunch, AStoredSetAnswersAtOnceForTheRestOfTheProcess) {
  RecordingApp app;
  auto& supervisor = app.manage<RuntimeSupervisor>();
  Launcher launch;  // the start finds a server already answering: an empty set
  ASSERT_TRUE(launch(app).ok());
  ASSERT_TRUE(launch(app).ok());
  ASSERT_TRUE(launch(app).ok());
  EXPECT_EQ(launch.started, 1);
  EXPECT_EQ(launch.prepared, 1) << "no update test once a set is stored";
  std::lock_guard<std::mutex> lock(supervisor.mu);
  ASSERT_TRUE(supervisor.children.has_value());
  EXPECT_EQ(supervisor.children->size(), 0u);
}

TEST(RuntimeLaunch, AFailedStartIsPrefixedAndTheNextCallStartsAfresh) {
  struct Case {
    const char* name;
    std::function<pelk::Result<RuntimeChildren>()> answer;
    std::string text;
  } cases[] = {
      {"start fails",
       [] { return pelk::Result<RuntimeChildren>(pelk::make_error("packaged Pelk server did not listen on 127.0.0.1:3000 within 45 seconds")); },
       "local Pelk runtime failed closed: packaged Pelk server did not listen on 127.0.0.1:3000 within 45 seconds"},
      {"start task throws",
       []() -> pelk::Result<RuntimeChildren> { throw std::runtime_error("out of threads"); },
       "local runtime start task failed: out of threads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingApp app;
    auto& supervisor = app.manage<RuntimeSupervisor>();
    Launcher launch;
    launch.answer = c.answer;
    auto status = launch(app);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text, c.text);
    {
      std::lock_guard<std::mutex> lock(supervisor.mu);
      EXPECT_FALSE(supervisor.children.has_value());
    }
    launch.answer = [] { return RuntimeChildren(); };
    ASSERT_TRUE(launch(app).ok());
    EXPECT_EQ(launch.started, 2);
    EXPECT_EQ(launch.prepared, 2);
  }
}

TEST(RuntimeLaunch, OverlappingCallsShareOneStart) {
  RecordingApp app;
  app.manage<RuntimeSupervisor>();
  Launcher launch;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  launch.answer = [&] {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return pelk::Result<RuntimeChildren>(RuntimeChildren());
  };
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  callers.emplace_back([&] { ok += launch(app).ok(); });
  bool first_started;
  {
    std::unique_lock<std::mutex> lock(mu);
    first_started = cv.wait_for(lock, kHung, [&] { return entered; });
  }
  if (first_started)
    for (int i = 0; i < 4; ++i) callers.emplace_back([&] { ok += launch(app).ok(); });
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : callers) t.join();
  ASSERT_TRUE(first_started) << "the first call never reached its start";
  EXPECT_EQ(ok, 5);
  EXPECT_EQ(launch.started, 1);
}

TEST(RuntimeLaunch, WithoutTheSupervisor) {
  RecordingApp app;
  Launcher launch;
  auto status = launch(app);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(launch.started, 0);
}


// A desktop install already running in this process (downloading from a server that
// trickles, or still in its check) never holds the launch up: the services start at once and
// the install goes on to its restart. The server keeps trickling until the test lets it finish,
// so a launch that waited would not return before the deadline.
TEST(RuntimeLaunch, DoesNotWaitForADesktopInstallUnderWay) {
  namespace du = pelk::desktop_update;
  struct Case {
    const char* name;
    const char* trickled;  // the request that trickles
  };
  const Case cases[] = {{"downloading", "/pkg.deb"}, {"still in its check", "/latest.json"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    du::testing::UpdateRig rig;
    auto& supervisor = rig.app.manage<RuntimeSupervisor>();
    rig.serve("1.0.9", du::testing::build_deb(rig.tmp.path(), "1.0.9"));
    pelk::json::OJson routes = {{"/latest.json", {{"file", "latest.json"}}}, {"/pkg.deb", {{"file", "pkg.deb"}}}};
    routes[c.trickled]["trickle"] = "release";
    rig.server.set_routes(routes);
    rig.set_state({du::DesktopUpdatePhase::Scheduled, "1.0.9", true});

    std::thread install([&] { (void)du::desktop_update_install(rig.app); });
    // Lets the trickling request finish and the install end; every way out of a case
    // passes here, so that no thread outlives it.
    auto let_the_install_finish = [&] {
      du::testing::spill(rig.tmp.path() / "www" / "release", "");
      if (install.joinable()) install.join();
    };
    // Wait until the install is visibly under way: its trickling request has been made.
    const bool under_way = within_deadline([&] {
      bool asked = false;
      for (auto& r : rig.server.requests()) asked = asked || r["path"] == c.trickled;
      return asked && (std::string(c.trickled) == "/latest.json" || du::current(rig.app).downloaded_bytes > 0);
    });
    if (!under_way) {
      let_the_install_finish();
      FAIL() << "the install never got under way: no request for " << c.trickled;
    }

    // The launch runs beside the test, so that one that waits for the install is found out
    // and then let go.
    std::atomic<int> started{0};
    auto launched = std::async(std::launch::async, [&] {
      return runtime_launch(
          rig.app,
          [&](pelk::AppHandle&) {
            ++started;
            return pelk::Result<RuntimeChildren>(RuntimeChildren());
          },
          [](pelk::AppHandle& app) { du::prepare_before_runtime_launch(app); });
    });
    const bool answered = launched.wait_for(kHung) == std::future_status::ready;
    if (!answered) let_the_install_finish();
    const pelk::Status status = launched.get();
    ASSERT_TRUE(answered) << "the launch waited for the desktop install under way";
    if (!status.ok()) {
      let_the_install_finish();
      FAIL() << status.error().text;
    }
    EXPECT_EQ(started, 1);
    {
      std::lock_guard<std::mutex> lock(supervisor.mu);
      EXPECT_TRUE(supervisor.children.has_value());
    }
    EXPECT_TRUE(du::install_gate().busy()) << "the launch returned only after the install";
    EXPECT_EQ(rig.app.restarts, 0);

    let_the_install_finish();
    EXPECT_EQ(rig.app.restarts, 1) << "the install went on to its restart";
    EXPECT_EQ(du::current(rig.app).phase, du::DesktopUpdatePhase::RelaunchPending);
  }
}

}  // namespace
}  // namespace pelk_desktop_lib
