/*
 * Checks ownership against the system's own view: real descriptors on /dev/null are handed to
 * owners, and is_open asks the kernel whether the number is still in use.
 */
#include "common/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace pelk::files {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhateverPathLeavesTheScope) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd owner(raw);
    UniqueFd moved(std::move(owner));
    // The move left -1 behind, so this owner's destructor closes nothing.
    EXPECT_FALSE(owner.valid());
    EXPECT_EQ(moved.get(), raw);
    UniqueFd assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));
}

TEST(UniqueFd, ResetClosesTheOldDescriptorAndReleaseGivesItUp) {
  int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  UniqueFd owner(first);
  owner.reset(second);
  EXPECT_FALSE(is_open(first));
  EXPECT_EQ(owner.release(), second);
  EXPECT_FALSE(owner.valid());
  EXPECT_TRUE(is_open(second));
  ::close(second);
}

TEST(UniqueFd, CloseReportsTheSystemError) {
  UniqueFd none;
  EXPECT_TRUE(none.close().ok());
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  UniqueFd owner(raw);
  ::close(raw);  // closed behind the owner's back: its own close must say so
  // Nothing may open a file between the two closes: the system hands out the lowest free number,
  // and the owner would then close that file without an error.
  auto closed = owner.close();
  ASSERT_FALSE(closed.ok());
  EXPECT_NE(closed.error().text.find("Bad file descriptor"), std::string::npos);
  EXPECT_FALSE(owner.valid());
}

}  // namespace
}  // namespace pelk::files
