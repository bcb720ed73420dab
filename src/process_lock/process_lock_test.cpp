/*
 * Drives the named lock through real files in a temporary directory, mostly with a hand-moved
 * clock so that ages and deadlines are exact. The tests plant a record or a modification time,
 * call acquire, often with a zero time-out that gives one verdict without waiting, and read the
 * file back to see who owns it. The contention tests use real threads or forked children on the
 * system clock, with pipes and waitpid fixing the order of steps.
 */
#include "process_lock/process_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "support/file_text.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace pelk::process_lock {
namespace {

using namespace std::chrono_literals;
using pelk::testing::file_text;
using pelk::testing::put_file;
using pelk::testing::ManualClock;
using pelk::testing::TempDir;

// Milliseconds, as the records store them. It is unsigned, so the tests cast it to int64_t before
// they subtract ages from it.
constexpr uint64_t kNow = 1'700'000'000'000;

// Spells the record byte for byte as write_owner stores it, key order and missing spaces included.
// It does not go through write_owner, so a change of the stored format makes the text comparisons
// fail.
std::string record(uint64_t pid, int64_t acquired, int64_t heartbeat) {
  return R"({"pid":)" + std::to_string(pid) + R"(,"acquiredAtMs":)" + std::to_string(acquired) +
         R"(,"heartbeatMs":)" + std::to_string(heartbeat) + "}";
}

// A process id that certainly names no process: a child that has been reaped.
pid_t dead_pid() {
  // An exited child stays a zombie that signal 0 still reaches, so the id counts as dead only
  // after the waitpid below.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status;
  ::waitpid(child, &status, 0);
  return child;
}

// Sets access and modification time alike; judge_file_age reads only the latter. For example
// 1'699'999'969'999 ms becomes 1'699'999'969 s and 999'000'000 ns. Keep ms non-negative: a
// negative remainder would be an invalid nanosecond field.
void set_mtime_ms(const fs::path& path, int64_t ms) {
  struct timespec t = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
  struct timespec times[2] = {t, t};
  // A fatal failure here returns from this helper only; the calling test goes on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(ProcessLock, WritesACompactOwnerRecordAndRemovesItOnRelease) {
  TempDir dir;
  ManualClock clock(kNow);
  const fs::path file = dir.path() / "root" / "locks" / "install-metrics.lock";
  {
    // Neither "root" nor "locks" exists yet, so acquire has to create both.
    auto lock = ProcessLock::acquire(dir.path() / "root", "install-metrics", 5s, clock);
    ASSERT_TRUE(lock.ok()) << lock.error().text;
    EXPECT_EQ(lock->path(), file);
    // acquire reads the clock once for each of the two times; they agree because the manual clock
    // stands still in between.
    EXPECT_EQ(file_text(file), record(::getpid(), kNow, kNow));
    EXPECT_EQ(lock->owner(), (LockOwner{static_cast<uint32_t>(::getpid()), int64_t(kNow), int64_t(kNow)}));
    EXPECT_FALSE(fs::exists(dir.path() / "root" / "locks" / ("install-metrics.tmp-" + std::to_string(::getpid()))));
  }
  EXPECT_FALSE(fs::exists(file));
}

TEST(ProcessLock, JudgesAnOwnerRecord) {
  const uint32_t own = static_cast<uint32_t>(::getpid());
  // The parent stands for a live foreign owner. Its record gets as far as the kill(2) probe, while
  // the test's own pid is answered before it.
  const uint32_t live = static_cast<uint32_t>(::getppid());
  const uint32_t dead = static_cast<uint32_t>(dead_pid());
  const int64_t now = static_cast<int64_t>(kNow);
  // The heartbeat's age is judged before the pid, so even a live or own process loses the file at
  // exactly 30000 ms and keeps it at 29999 ms. A heartbeat in the future gives a negative age,
  // which leaves the decision to the pid. With INT64_MIN the subtraction overflows and age_ms
  // saturates to the maximum, hence stale.
  struct Case {
    const char* name;
    uint64_t pid;
    int64_t heartbeat;
    bool taken;
  } cases[] = {
      {"live, 29999 ms", live, now - 29'999, false},
      {"live, 30000 ms", live, now - 30'000, true},
      {"own, 29999 ms", own, now - 29'999, false},
      {"own, 30000 ms", own, now - 30'000, true},
      {"pid 0", 0, now, true},
      {"pid 2^31", 2'147'483'648u, now, true},
      {"pid 2^32-1", 4'294'967'295u, now, true},
      {"dead", dead, now, true},
      {"live, heartbeat in the future", live, now + 600'000, false},
      {"dead, heartbeat in the future", dead, now + 600'000, true},
      {"live, heartbeat far in the past", live, INT64_MIN, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ManualClock clock(kNow);
    const fs::path file = lock_path(dir.path(), "browsers-1.0");
    put_file(file, record(c.pid, 5, c.heartbeat));
    // A zero time-out tries once; stale files are still taken over.
    auto lock = ProcessLock::acquire(dir.path(), "browsers-1.0", 0ms, clock);
    ASSERT_EQ(lock.ok(), c.taken) << c.name;
    if (c.taken) {
      // Both times are the current one: a takeover removes the old file and starts a new record,
      // so the planted acquiredAtMs of 5 is gone.
      EXPECT_EQ(file_text(file), record(own, now, now)) << c.name;
    } else {
      EXPECT_EQ(lock.error().kind, ErrorKind::TimedOut);
      EXPECT_EQ(lock.error().text, "another process is still preparing `browsers-1.0`");
      EXPECT_EQ(file_text(file), record(c.pid, 5, c.heartbeat)) << c.name;
    }
  }
}

TEST(ProcessLock, JudgesAFileWithoutRecordByItsAge) {
  const int64_t now = static_cast<int64_t>(kNow);
  // The limit is exclusive here, unlike the one for heartbeats: 30000 ms is still held and 30001
  // ms is stale. Truncated JSON and a missing key make read_owner return nothing, so such files
  // are judged by age like empty ones. A modification time in the future counts as age zero.
  struct Case {
    const char* content;
    int64_t mtime_ms;
    bool taken;
  } cases[] = {
      {"", now - 30'000, false},
      {"", now - 30'001, true},
      {"{\"pid\":1", now - 30'001, true},
      {R"({"pid":1,"heartbeatMs":1})", now - 30'001, true},  // missing key
      {"", now + 60'000, false},                              // in the future
  };
  for (const auto& c : cases) {
    TempDir dir;
    ManualClock clock(kNow);
    const fs::path file = lock_path(dir.path(), "l");
    put_file(file, c.content);
    // Has to follow put_file, because writing the content sets the modification time to the real
    // present.
    set_mtime_ms(file, c.mtime_ms);
    auto lock = ProcessLock::acquire(dir.path(), "l", 0ms, clock);
    EXPECT_EQ(lock.ok(), c.taken) << c.content << " @" << c.mtime_ms - now;
  }
}

TEST(ProcessLock, WaitersPollUntilTheWallClockDeadline) {
  TempDir dir;
  ManualClock clock(kNow);
  auto held = ProcessLock::acquire(dir.path(), "l", 0ms, clock);
  ASSERT_TRUE(held.ok());
  // The holder is this same process and its heartbeat gets at most 100 ms old, so every attempt
  // finds the file held.
  auto second = ProcessLock::acquire(dir.path(), "l", 100ms, clock);
  ASSERT_FALSE(second.ok());
  // Each sleep moves the manual clock by 25 ms. The fifth attempt, at 100 ms, is no longer before
  // the deadline and returns the error without sleeping.
  EXPECT_EQ(clock.sleeps(), 4u);  // at 0, 25, 50 and 75 ms
}

TEST(ProcessLock, ExtremeTimeOutsNeitherWrapNorWait) {
  // The deadline saturates instead of wrapping; a hugely negative time-out tries once.
  for (auto timeout : {std::chrono::milliseconds::max(), std::chrono::milliseconds::min()}) {
    TempDir dir;
    ManualClock clock(kNow);
    // Adding the maximum to the present overflows and saturates; adding the minimum does not
    // overflow and merely lies far in the past. Neither matters for a free lock, since creation is
    // tried before the deadline is looked at.
    auto free_lock = ProcessLock::acquire(dir.path(), "l", timeout, clock);
    ASSERT_TRUE(free_lock.ok()) << free_lock.error().text;
    EXPECT_EQ(clock.sleeps(), 0u);
  }
  TempDir dir;
  ManualClock clock(kNow);
  auto held = ProcessLock::acquire(dir.path(), "l", 0ms, clock);
  ASSERT_TRUE(held.ok());
  // Only the minimum is tried against a held lock. With the maximum the loop would sleep until the
  // unrefreshed record was 30 s old and then take it over.
  auto refused = ProcessLock::acquire(dir.path(), "l", std::chrono::milliseconds::min(), clock);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "another process is still preparing `l`");
  EXPECT_EQ(clock.sleeps(), 0u);
}

TEST(ProcessLock, AStaleFileThatCannotBeRemovedEndsAtTheDeadline) {
  TempDir dir;
  ManualClock clock(kNow);
  // A directory in the lock's place: never created over, never unlinked.
  const fs::path file = lock_path(dir.path(), "l");
  fs::create_directories(file / "inside");
  // A directory yields no record, so its age decides, and 60 s makes it stale. This has to come
  // after "inside" is created, which updates the directory's modification time.
  set_mtime_ms(file, static_cast<int64_t>(kNow) - 60'000);
  auto lock = ProcessLock::acquire(dir.path(), "l", 100ms, clock);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().text, "another process is still preparing `l`");
  // The failed unlink falls through to the same 25 ms sleep as a held lock; retrying at once would
  // spin without end.
  EXPECT_EQ(clock.sleeps(), 4u);
}

TEST(ProcessLock, CreationFailuresAreReportedAtOnce) {
  TempDir dir;
  put_file(dir.path() / "base", "a file, not a directory");
  // A directory cannot be created below a regular file, so acquire fails before it computes a
  // deadline and none of the 5 s is spent.
  auto lock = ProcessLock::acquire(dir.path() / "base", "l", 5s);
  ASSERT_FALSE(lock.ok());
  EXPECT_NE(lock.error().text.find("os error"), std::string::npos) << lock.error().text;
}

TEST(ProcessLock, ACreatorThatCannotWriteItsOwnerRecordRemovesTheLockFile) {
  TempDir dir;
  ManualClock clock(kNow);
  const fs::path file = lock_path(dir.path(), "install-metrics");
  // A directory where the owner record's temporary sibling goes: the write fails as on a
  // full disk, after the lock file itself was created.
  fs::create_directories(files::temp_sibling(file) / "inside");
  auto lock = ProcessLock::acquire(dir.path(), "install-metrics", 5s, clock);
  ASSERT_FALSE(lock.ok());
  EXPECT_NE(lock.error().text.find("os error"), std::string::npos) << lock.error().text;
  EXPECT_FALSE(fs::exists(file)) << "an empty lock file would hold every later waiter for 30 s";
  EXPECT_EQ(clock.sleeps(), 0u);

  // Once the record can be written again, the next writer gets the lock at once.
  fs::remove_all(files::temp_sibling(file));
  auto next = ProcessLock::acquire(dir.path(), "install-metrics", 5s, clock);
  ASSERT_TRUE(next.ok()) << next.error().text;
  EXPECT_EQ(clock.sleeps(), 0u);
}

TEST(ProcessLock, ReleaseLeavesAFileTakenOverByAnother) {
  TempDir dir;
  ManualClock clock(kNow);
  const fs::path file = lock_path(dir.path(), "l");
  {
    auto lock = ProcessLock::acquire(dir.path(), "l", 0ms, clock);
    ASSERT_TRUE(lock.ok());
    // Comparing the pid alone would make release delete this record; acquiredAtMs, 99 against
    // kNow, tells the two acquisitions apart.
    put_file(file, record(::getpid(), 99, 99));  // same pid, another acquisition
  }
  EXPECT_EQ(file_text(file), record(::getpid(), 99, 99));
}

TEST(ProcessLock, RefreshRewritesOnlyItsOwnRecord) {
  TempDir dir;
  ManualClock clock(kNow);
  auto lock = ProcessLock::acquire(dir.path(), "l", 0ms, clock);
  ASSERT_TRUE(lock.ok());
  clock.advance(7s);
  refresh_owner(lock->path(), lock->owner(), clock);
  const int64_t now = static_cast<int64_t>(kNow);
  EXPECT_EQ(file_text(lock->path()), record(::getpid(), now, now + 7000));
  EXPECT_EQ(lock->owner().heartbeat_ms, now);  // the caller's copy stays

  // The pid matches but acquiredAtMs does not, so refresh_owner returns without writing: the
  // record stays at 7000 ms although the clock has reached 8000.
  LockOwner stranger{lock->owner().pid, now - 1, now - 1};
  clock.advance(1s);
  refresh_owner(lock->path(), stranger, clock);
  EXPECT_EQ(file_text(lock->path()), record(::getpid(), now, now + 7000));
}

TEST(ProcessLock, HeartbeatKeepsTheRecordFresh) {
  TempDir dir;
  auto lock = ProcessLock::acquire(dir.path(), "l", 0ms);
  ASSERT_TRUE(lock.ok());
  LockOwner aged = lock->owner();
  // The pid and acquiredAtMs stay the same, so the thread still accepts the record as its own. The
  // value 1 is a marker that the first refresh replaces.
  aged.heartbeat_ms = 1;
  ASSERT_TRUE(write_owner(lock->path(), aged).ok());
  {
    // The first refresh comes after one interval, not at the start. Leaving the block joins the
    // thread, so no refresh can run during the read below or after the lock has removed its file.
    Heartbeat beat = lock->start_heartbeat_every(25ms);
    ASSERT_TRUE(beat.running());
    // Waits for the thread's first refresh, however long the machine takes.
    while (read_owner(lock->path())->heartbeat_ms == 1) std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(read_owner(lock->path())->heartbeat_ms, lock->owner().acquired_at_ms);
}

TEST(ProcessLock, ThreadsOfOneProcessExcludeEachOther) {
  TempDir dir;
  const fs::path counter = dir.path() / "counter";
  put_file(counter, "0");
  std::vector<std::thread> threads;
  // Counted here and checked after the join, because a fatal assertion inside the lambda would
  // only leave the lambda.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        // The lock ends with each pass of the loop. If it lived longer, the thread's next acquire
        // would wait on its own record.
        auto lock = ProcessLock::acquire(dir.path(), "counter", 20s);
        if (!lock) {
          ++failures;
          continue;
        }
        // An unprotected read and write: two threads in here at once could both read the same
        // number and lose an increment, leaving less than 4 * 15 = 60.
        int n = std::stoi(file_text(counter));
        put_file(counter, std::to_string(n + 1));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(file_text(counter), "60");
}

// A helper process that takes the lock, says so on `ready`, and waits on `go`.
pid_t hold_in_child(const fs::path& base, int ready_w, int go_r) {
  pid_t child = ::fork();
  if (child == 0) {
    // The lock lives in the block below so that its destructor runs before _exit, which runs none;
    // otherwise the lock file would stay behind.
    int code = 1;
    {
      auto lock = ProcessLock::acquire(base, "shared", 5s);
      if (lock) {
        char b = 1;
        // The byte goes out only once the lock is held, and the read then blocks with the lock
        // still held.
        if (::write(ready_w, &b, 1) == 1 && ::read(go_r, &b, 1) >= 0) code = 0;
      }
    }
    ::_exit(code);
  }
  return child;
}

// Such a helper and the pipes that talk to it; the pipes close with it.
struct Holder {
  // -1 marks an end that was never opened, so the destructor also copes with a start that failed
  // between the two pipes. It does not reap the child; the tests do that.
  int ready[2] = {-1, -1};
  int go[2] = {-1, -1};
  pid_t pid = -1;
  ~Holder() {
    for (int fd : {ready[0], ready[1], go[0], go[1]})
      if (fd >= 0) ::close(fd);
  }
};

// Starts the helper and returns once it holds the lock.
void start_holder(const fs::path& base, Holder& holder) {
  // Assertions here return only from this function, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(::pipe(holder.ready), 0);
  ASSERT_EQ(::pipe(holder.go), 0);
  holder.pid = hold_in_child(base, holder.ready[1], holder.go[0]);
  char b;
  ASSERT_EQ(::read(holder.ready[0], &b, 1), 1);
}

TEST(ProcessLock, TwoProcessesContend) {
  TempDir dir;
  Holder holder;
  ASSERT_NO_FATAL_FAILURE(start_holder(dir.path(), holder));

  auto early = ProcessLock::acquire(dir.path(), "shared", 0ms);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().text, "another process is still preparing `shared`");

  const char b = 1;
  ASSERT_EQ(::write(holder.go[1], &b, 1), 1);  // the child releases and ends
  // The child may not have released yet, so this call is allowed to wait, unlike the one above.
  auto later = ProcessLock::acquire(dir.path(), "shared", 60s);
  EXPECT_TRUE(later.ok());
  int status;
  ::waitpid(holder.pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ProcessLock, AKilledHolderIsTakenOverAtOnce) {
  TempDir dir;
  Holder holder;
  ASSERT_NO_FATAL_FAILURE(start_holder(dir.path(), holder));
  ::kill(holder.pid, SIGKILL);
  // Without reaping, the killed child would still answer signal 0 and count as a live holder.
  int status;
  ::waitpid(holder.pid, &status, 0);
  // The child ran no destructor, so its file is still there with a heartbeat that is only moments
  // old. The missing process, not the 30 s limit, makes it stale.
  auto lock = ProcessLock::acquire(dir.path(), "shared", 0ms);
  EXPECT_TRUE(lock.ok());
}

// A live owner that may not be signalled (EPERM) holds the lock. Needs a process of
// another user: as root the test drops to "nobody" in a child; otherwise pid 1 must
// belong to someone else.
TEST(ProcessLock, AnotherUsersLiveProcessHolds) {
  // Directories and file are opened to all users, so that a refusal after the change of user comes
  // from the verdict on the owner and not from file permissions.
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  const fs::path file = lock_path(dir.path(), "l");
  // The heartbeat is the real present because the child uses the system clock; an old one would be
  // stale before pid 1 was probed.
  put_file(file, record(1, 5, static_cast<int64_t>(unix_now_ms())));
  ::chmod(file.parent_path().c_str(), 0777);
  ::chmod(file.c_str(), 0666);

  // Dropping root cannot be undone, so it happens in a child whose exit code carries the result: 0
  // for held, 1 for a wrong outcome, 2 or 3 when the probe is impossible here.
  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    if (::kill(1, 0) == 0 || errno != EPERM) ::_exit(2);  // pid 1 is signalable here
    auto lock = ProcessLock::acquire(dir.path(), "l", 0ms);
    ::_exit(!lock.ok() && lock.error().kind == ErrorKind::TimedOut ? 0 : 1);
  }
  int status;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2 || WEXITSTATUS(status) == 3)
    GTEST_SKIP() << "no process of another user to probe (pid 1 answers signal 0 here)";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(file_text(file), record(1, 5, read_owner(file)->heartbeat_ms));
}

}  // namespace
}  // namespace pelk::process_lock
