/*
 * Checks the size bound, rotation and draining of service logs with real pipes and files. Most
 * cases go through feed, which passes bytes to a log thread and returns once that thread has
 * ended, so the files can be inspected without waiting or polling. The rotation tests at the end
 * call rotate_log directly to control exactly which siblings exist. Tests that pass 0 as the
 * maximum run at the floor, the smallest limit there is.
 */
#include "local_runtime/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "support/temp_dir.h"

namespace pelk::local_runtime {
namespace {
namespace fs = std::filesystem;
using pelk::testing::TempDir;

// 65536 bytes, which is four full chunks of 16384.
constexpr uint64_t kLimit = kMinLogFileBytes;

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// An unreadable or absent file gives nullopt, which keeps it apart from an empty one.
std::optional<std::string> slurp(const fs::path& p) {
  auto r = files::read_file(p);
  if (!r.ok()) return std::nullopt;
  return r.value();
}

// Feeds `bytes` through a pipe into a log thread and waits for it to end. Up to one chunk
// is queued before the thread starts, so that it arrives as one read.
void feed(const fs::path& live, const std::string& bytes, uint64_t max_file_bytes, uint64_t retained) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer;
  // One chunk fits into an empty pipe of default size, so this write does not block although
  // nobody is reading yet.
  if (bytes.size() <= kLogChunkBytes) {
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
  } else {
    // A longer input could fill the pipe and block, so it needs its own thread while this one goes
    // on to start the reader.
    writer = std::thread([fd = fds[1], &bytes] {
      size_t done = 0;
      while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, std::min(bytes.size() - done, kLogChunkBytes));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(fd);
    });
  }
  // No stop descriptor is passed, so the log thread ends only at the end of the stream. That
  // requires the write end to be closed on both paths above.
  auto thread = bounded_log_thread(fds[0], live, max_file_bytes, retained);
  ASSERT_TRUE(thread.ok()) << thread.error().text;
  thread.value().join();
  // The writer holds a reference to bytes and must end before this function returns.
  if (writer.joinable()) writer.join();
}

TEST(LogLimit, NeverBelowTheFloor) {
  struct Case {
    uint64_t max;
    uint64_t limit;
  } cases[] = {{0, 65536}, {1000, 65536}, {65536, 65536}, {65537, 65537}, {8388608, 8388608}};
  for (const auto& c : cases) EXPECT_EQ(log_file_limit(c.max), c.limit) << c.max;
}

TEST(BoundedLog, CreatesTheLiveFilePrivately) {
  TempDir dir;
  const fs::path live = dir.path() / "pelk-pty.out.log";
  feed(live, "hello\n", 8388608, 2);
  EXPECT_EQ(slurp(live), "hello\n");
  struct stat st;
  ASSERT_EQ(::stat(live.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// What an existing live file of a given length becomes when one chunk arrives.
TEST(BoundedLog, ExistingLiveFileAgainstTheLimit) {
  // The check is count + len > limit. With 65535 bytes present, one more gives 65536 and is
  // appended; two more would give 65537, so the old file becomes sibling 1 and the new one holds
  // just the 2 bytes. A file already at or over the limit is dealt with before the first read.
  struct Case {
    const char* name;
    std::optional<uint64_t> existing;  // length of the live file before the thread starts
    size_t chunk;
    uint64_t live_after;
    std::optional<uint64_t> sibling1_after;
  } cases[] = {
      {"absent", std::nullopt, 10, 10, std::nullopt},
      {"short: appended", 100, 10, 110, std::nullopt},
      {"one byte short, one-byte chunk fills it exactly", kLimit - 1, 1, kLimit, std::nullopt},
      {"one byte short, two-byte chunk rotates first", kLimit - 1, 2, 2, kLimit - 1},
      {"exactly at the limit: rotated before the first write", kLimit, 1, 1, kLimit},
      {"over the limit: deleted, not rotated", kLimit + 1, 5, 5, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path live = dir.path() / "pelk-server.err.log";
    if (c.existing) write_file(live, std::string(*c.existing, 'o'));
    feed(live, std::string(c.chunk, 'n'), 0, 2);
    auto body = slurp(live);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->size(), c.live_after);
    EXPECT_EQ(body->back(), 'n');
    auto sibling = slurp(rotated_log(live, 1));
    EXPECT_EQ(sibling.has_value(), c.sibling1_after.has_value());
    if (sibling && c.sibling1_after) {
      EXPECT_EQ(sibling->size(), *c.sibling1_after);
      EXPECT_EQ(*sibling, std::string(*c.sibling1_after, 'o'));
    }
    EXPECT_FALSE(fs::exists(rotated_log(live, 2)));
  }
}

TEST(BoundedLog, LongStreamKeepsAtMostTheRetainedSiblings) {
  TempDir dir;
  const fs::path live = dir.path() / "pelk-pty.out.log";
  std::string stream;
  // 40 chunks make 655360 bytes, ten times the limit, so rotation has to drop old siblings.
  // Neighbouring chunks use different letters.
  for (int i = 0; i < 40; ++i) stream += std::string(kLogChunkBytes, static_cast<char>('a' + i % 26));
  feed(live, stream, 0, 2);
  uint64_t total = 0;
  for (const auto& f : {live, rotated_log(live, 1), rotated_log(live, 2)}) {
    ASSERT_TRUE(fs::exists(f)) << f;
    const auto size = fs::file_size(f);
    EXPECT_LE(size, kLimit) << f;
    // Holds because a chunk that does not fit goes whole into the next file.
    EXPECT_EQ(size % kLogChunkBytes, 0u) << "a chunk was split: " << f;
    total += size;
  }
  EXPECT_FALSE(fs::exists(rotated_log(live, 3)));
  // The newest bytes are in the live file.
  EXPECT_EQ(slurp(live)->back(), stream.back());
  EXPECT_LE(total, stream.size());
}

TEST(BoundedLog, RetainedZeroNeverMakesASibling) {
  TempDir dir;
  const fs::path live = dir.path() / "pelk-pty.out.log";
  // Three times the limit cannot fit without at least two rotations, each of which deletes the
  // live file.
  feed(live, std::string(kLimit * 3, 'x'), 0, 0);
  EXPECT_LE(fs::file_size(live), kLimit);
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path(), live);
}

TEST(BoundedLog, UnwritableDirectoryDrainsTheStream) {
  TempDir dir;
  // A plain file where the directory should be: nothing can be opened below it, even as root.
  write_file(dir.path() / "logs", "not a directory");
  // Opening this path fails, so the thread starts out draining and creates no file.
  const fs::path live = dir.path() / "logs" / "pelk-server.out.log";
  // More than a pipe holds: the writer only finishes when the thread keeps reading.
  feed(live, std::string(1 << 20, 'z'), 0, 2);
  EXPECT_FALSE(fs::exists(live));
}

TEST(RotateLog, ShiftsSiblingsAndSkipsGaps) {
  TempDir dir;
  const fs::path live = dir.path() / "a.out.log";
  write_file(live, "live");
  // Sibling 1 is left out on purpose. With retained 3, sibling 2 moves to 3, the missing 1 is
  // skipped and the live file becomes 1, which leaves 2 empty.
  write_file(rotated_log(live, 2), "two");
  ASSERT_TRUE(rotate_log(live, 3).ok());
  EXPECT_FALSE(fs::exists(live));
  EXPECT_EQ(slurp(rotated_log(live, 1)), "live");
  EXPECT_FALSE(fs::exists(rotated_log(live, 2)));
  EXPECT_EQ(slurp(rotated_log(live, 3)), "two");

  // The oldest falls off the end.
  write_file(live, "new");
  // With retained 2 the loop runs for 1 alone: "live" moves from 1 to 2, then "new" becomes 1.
  // Sibling 3 is outside the range and is not touched.
  ASSERT_TRUE(rotate_log(live, 2).ok());
  EXPECT_EQ(slurp(rotated_log(live, 1)), "new");
  EXPECT_EQ(slurp(rotated_log(live, 2)), "live");
}

TEST(RotateLog, RetainedZeroDeletesTheLiveFile) {
  TempDir dir;
  const fs::path live = dir.path() / "a.out.log";
  EXPECT_TRUE(rotate_log(live, 0).ok()) << "an absent file is fine";
  write_file(live, "x");
  ASSERT_TRUE(rotate_log(live, 0).ok());
  EXPECT_FALSE(fs::exists(live));
  EXPECT_FALSE(fs::exists(rotated_log(live, 1)));
}

}  // namespace
}  // namespace pelk::local_runtime
