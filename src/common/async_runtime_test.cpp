/*
 * Exercises the run time with real threads: draining on destruction, growth and shrinking of the
 * blocking pool, exceptions turned into texts, and a worker waiting on the pool. Tests learn of
 * progress through condition variables, promises or the destructor's joins, and mostly use very
 * few workers, so that a lost or stuck thread shows up as a missing result.
 */
#include "common/async_runtime.h"

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

namespace pelk {
namespace {

using namespace std::chrono_literals;

// Waits for a condition; the limit only keeps a broken run time from hanging the suite.
template <class Pred>
bool eventually(std::mutex& mu, std::condition_variable& cv, Pred pred) {
  // The predicate runs with `mu` held, so it may read plain variables that tasks change under the
  // same mutex.
  std::unique_lock<std::mutex> lock(mu);
  return cv.wait_for(lock, 60s, pred);
}

TEST(AsyncRuntime, RunsEveryQueuedTaskOnWorkersBeforeItIsDestroyed) {
  std::atomic<int> ran{0};
  std::mutex mu;
  std::set<std::thread::id> threads;
  {
    // The inner scope ends the run time before the checks: its destructor is the only wait for the
    // 200 tasks.
    AsyncRuntime rt(AsyncRuntime::Options{.workers = 3});
    for (int i = 0; i < 200; ++i) {
      rt.spawn([&] {
        {
          std::lock_guard<std::mutex> lock(mu);
          threads.insert(std::this_thread::get_id());
        }
        ++ran;
      });
    }
  }
  EXPECT_EQ(ran.load(), 200);
  // No task may run on the thread that called spawn.
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  EXPECT_LE(threads.size(), 3u);
}

TEST(AsyncRuntime, BlockingPoolGrowsSoLongTasksNeverStarveEachOther) {
  // Every task blocks until all of them run at once: a fixed pool smaller than the
  // number of tasks would never get there.
  constexpr int kTasks = 24;
  // Declared before the run time, so they are destroyed after it has joined the threads that use
  // them.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool released = false;
  AsyncRuntime rt(AsyncRuntime::Options{.workers = 2});
  for (int i = 0; i < kTasks; ++i) {
    rt.spawn_blocking([&] {
      std::unique_lock<std::mutex> lock(mu);
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    });
  }
  bool all_started = eventually(mu, cv, [&] { return started == kTasks; });
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  cv.notify_all();
  // Asserted only after the release: returning earlier would leave the tasks blocked and the run
  // time's destructor waiting for them forever.
  ASSERT_TRUE(all_started);
  // Tasks that have already ended still count, because their threads stay idle in the pool for the
  // default keep-alive of 10 seconds.
  EXPECT_GE(rt.blocking_threads(), static_cast<std::size_t>(kTasks));
}

TEST(AsyncRuntime, IdleBlockingThreadsLeaveThePool) {
  AsyncRuntime rt(AsyncRuntime::Options{.workers = 1, .blocking_keep_alive = 1ms});
  for (int i = 0; i < 4; ++i) rt.spawn_blocking([] {});
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  // Polled: retirement has no event to wait on.
  std::thread poll([&] {
    while (rt.blocking_threads() != 0) std::this_thread::sleep_for(1ms);
    done = true;
    cv.notify_all();
  });
  bool left = eventually(mu, cv, [&] { return done.load(); });
  poll.join();
  EXPECT_TRUE(left);
  // A task after retirement still runs.
  EXPECT_TRUE(rt.block_on_pool<int>([]() -> Result<int> { return 7; }).ok());
}

TEST(AsyncRuntime, ThrownExceptionsBecomeFailureTextsAndKillNoThread) {
  // One body and the error text expected in its answer.
  struct Case {
    const char* name;
    std::function<Result<int>()> body;
    std::string want;  // empty: success with 5
  };
  const std::vector<Case> cases = {
      {"returns", [] { return Result<int>(5); }, ""},
      {"error value", [] { return Result<int>(make_error("no space left")); }, "no space left"},
      {"std exception", []() -> Result<int> { throw std::runtime_error("boom"); }, "task panicked: boom"},
      {"other throw", []() -> Result<int> { throw 42; }, "task panicked: unknown exception"},
  };
  AsyncRuntime rt(AsyncRuntime::Options{.workers = 1});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<Result<int>> answered;
    rt.run_blocking<int>(c.body, [&](Result<int> r) { answered.set_value(std::move(r)); });
    // Blocks until the callback has run on the pool thread, so the references it captured are
    // still alive.
    auto r = answered.get_future().get();
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, 5);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, c.want);
    }
  }
  // The single worker survives a task that throws.
  rt.spawn([] { throw std::runtime_error("lost"); });
  // With one worker, this task can run only on the thread that caught the exception before it.
  std::promise<void> ran;
  rt.spawn([&] { ran.set_value(); });
  ran.get_future().get();
}

TEST(AsyncRuntime, WorkerTaskWaitsForItsBlockingBody) {
  AsyncRuntime rt(AsyncRuntime::Options{.workers = 1});
  std::promise<Result<std::string>> answered;
  // The only worker is blocked here while the body runs, so the test would hang if block_on_pool
  // queued its body for the workers.
  rt.spawn([&] {
    answered.set_value(rt.block_on_pool<std::string>([]() -> Result<std::string> {
      std::this_thread::sleep_for(5ms);
      return std::string("started");
    }));
  });
  auto r = answered.get_future().get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "started");
}

}  // namespace
}  // namespace pelk
