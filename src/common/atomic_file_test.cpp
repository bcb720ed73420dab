/*
 * Checks atomic replacement and block-wise reading against real files in temporary directories.
 * Failures are provoked rather than simulated where possible: a directory stands where a file is
 * expected, or the sync calls are made to fail. Most tests write with atomic_write and read back
 * with read_file, so each also relies on the other function.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/failing_sync.h"

namespace pelk::files {
namespace {

TEST(AtomicWrite, TempSiblingReplacesTheExtension) {
  auto pid = std::to_string(::getpid());
  EXPECT_EQ(temp_sibling("/r/install-metrics.json").string(), "/r/install-metrics.tmp-" + pid);
  // Without an extension to replace, the suffix is simply appended.
  EXPECT_EQ(temp_sibling("/r/readiness").string(), "/r/readiness.tmp-" + pid);
}

TEST(AtomicWrite, CreatesParentsSetsModeAndLeavesNoTemporary) {
  pelk::testing::TempDir dir;
  auto target = dir.path() / "a" / "b" / "state.json";
  ASSERT_TRUE(atomic_write(target, "{}", {.mode = 0600}).ok());
  EXPECT_EQ(*read_file(target), "{}");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(temp_sibling(target)));
}

TEST(AtomicWrite, FailureLeavesTheTargetUntouched) {
  pelk::testing::TempDir dir;
  auto target = dir.path() / "state.json";
  ASSERT_TRUE(atomic_write(target, "old").ok());
  // A directory in the temporary file's place makes the write fail.
  std::filesystem::create_directory(temp_sibling(target));
  // Opening a directory for writing fails, so the call returns before it reaches the rename.
  EXPECT_FALSE(atomic_write(target, "new").ok());
  EXPECT_EQ(*read_file(target), "old");
}

TEST(AtomicWrite, ThreadsSharingTheTemporaryNeverCorruptTheTarget) {
  pelk::testing::TempDir dir;
  auto target = dir.path() / "shared.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Length and letter both identify the writer: thread 3 writes 4099 times 'd'. A mixture of
      // two writers' bytes would break one of the checks below.
      std::string body(4096 + t, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(atomic_write(target, body).ok());
    });
  }
  for (auto& th : threads) th.join();
  auto content = *read_file(target);
  ASSERT_FALSE(content.empty());
  // The first letter gives the expected length, so 'd' demands 4096 + 3 bytes.
  EXPECT_EQ(content.size(), 4096u + static_cast<size_t>(content[0] - 'a'));
  // Finds a byte from another thread, even when the length happens to fit.
  EXPECT_EQ(content.find_first_not_of(content[0]), std::string::npos);
}

TEST(ReadFile, MissingFileIsNotFound) {
  auto r = read_file("/nonexistent/file");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
  // The text carries the system's message and the errno value, 2 for ENOENT.
  EXPECT_EQ(r.error().text, "No such file or directory (os error 2)");
}

TEST(ReadFile, ReadsPastItsBufferAndReportsAFailedRead) {
  pelk::testing::TempDir dir;
  std::string bytes;
  // 200,000 bytes need at least four reads of 65,536. The repeating alphabet shows a lost or
  // swapped block, because 65,536 is not a multiple of 26.
  for (size_t i = 0; i < 200'000; ++i) bytes += static_cast<char>('a' + i % 26);
  ASSERT_TRUE(atomic_write(dir.path() / "big", bytes).ok());
  EXPECT_EQ(*read_file(dir.path() / "big"), bytes);

  auto r = read_file(dir.path());  // opens, but reading a directory fails
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "Is a directory (os error 21)");
}

TEST(ReadAll, HandsOverEveryBlockInOrder) {
  pelk::testing::TempDir dir;
  ASSERT_TRUE(atomic_write(dir.path() / "data", "abcdefghij").ok());
  const int fd = ::open((dir.path() / "data").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Ten bytes through a buffer of three give three full blocks and one of a single byte, which
  // must not carry leftovers of the block before.
  char buf[3];
  std::vector<std::string> blocks;
  Status read = read_all(fd, buf, [&blocks](std::string_view block) { blocks.emplace_back(block); });
  ::close(fd);
  ASSERT_TRUE(read.ok()) << read.error().text;
  EXPECT_EQ(blocks, (std::vector<std::string>{"abc", "def", "ghi", "j"}));
}

// Syncing fails in the child that runs the write, as on a failing disk.
TEST(AtomicWrite, ADurableWriteIsTakenAsWrittenOnlyOnceItReachedTheDisk) {
  using pelk::testing::run_with_failing_sync;
  using pelk::testing::SyncOutcome;
  pelk::testing::TempDir dir;
  auto target = dir.path() / "state.json";
  // Puts known content in place and shows that a durable write succeeds while syncing works.
  ASSERT_TRUE(atomic_write(target, "old", {.durable = true}).ok());

  // The file's data does not reach the disk: the old file stays, no temporary is left.
  auto data = run_with_failing_sync([&] { return atomic_write(target, "new", {.durable = true}); }, {__NR_fdatasync});
  // Must come before the other checks, since without the filter no sync failure was produced.
  if (data == SyncOutcome::Unsupported) GTEST_SKIP() << "no seccomp filter for this test process";
  EXPECT_EQ(data, SyncOutcome::WriterFailed);
  EXPECT_EQ(*read_file(target), "old");
  EXPECT_FALSE(std::filesystem::exists(temp_sibling(target)));

  // The rename does not reach the disk: the new content is in place, and the failure said.
  EXPECT_EQ(run_with_failing_sync([&] { return atomic_write(target, "newer", {.durable = true}); }, {__NR_fsync}),
            SyncOutcome::WriterFailed);
  // The rename is not undone when syncing the directory fails, so an error here does not mean the
  // old content is still there.
  EXPECT_EQ(*read_file(target), "newer");

  // Telemetry and lock records are written without syncing.
  EXPECT_EQ(run_with_failing_sync([&] { return atomic_write(target, "plain"); }), SyncOutcome::WriterSucceeded);
}

}  // namespace
}  // namespace pelk::files
