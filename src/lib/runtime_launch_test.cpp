#include "lib/runtime_launch.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/runtime_supervisor.h"
#include "support/recording_app.h"

namespace pelk_desktop_lib {
namespace {

using pelk::local_runtime::RuntimeChildren;
using pelk::testing::RecordingApp;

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
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { ok += launch(app).ok(); });
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : callers) t.join();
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

}  // namespace
}  // namespace pelk_desktop_lib
