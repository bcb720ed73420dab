#include "common/run_program.h"

#include <signal.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace pelk {
namespace {

// A helper's captured streams are read side by side and kept up to the limit; the rest is
// drained, so a helper that writes a lot to both never blocks.
TEST(RunProgram, CapturedOutputIsBoundedAndNeverBlocksTheHelper) {
  std::string out, err;
  auto status = run_program({"/bin/sh", "-c", "yes err | head -c 300000 >&2; yes out | head -c 300000; exit 3"}, {},
                            &out, &err);
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(*status, 3);
  ASSERT_EQ(out.size(), kMaxCapturedBytes);
  ASSERT_EQ(err.size(), kMaxCapturedBytes);
  EXPECT_EQ(out.substr(0, 8), "out\nout\n");
  EXPECT_EQ(err.substr(0, 8), "err\nerr\n");
}

// A helper still running at its time limit is killed, and the answer says so.
TEST(RunProgram, AHelperPastItsTimeLimitIsEnded) {
  testing::TempDir dir;
  const std::string pid_file = (dir.path() / "pid").string();
  auto status = run_program({"/bin/sh", "-c", "echo $$ > '" + pid_file + "'; exec sleep 30"}, {}, nullptr, nullptr,
                            std::chrono::milliseconds(300));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind, ErrorKind::TimedOut);
  EXPECT_EQ(status.error().text, "/bin/sh did not finish within 300 ms");
  std::string pid;
  std::ifstream(pid_file) >> pid;
  ASSERT_FALSE(pid.empty());
  EXPECT_NE(::kill(std::stoi(pid), 0), 0);  // reaped, not left behind
}

TEST(RunProgram, OnlyAbsolutePathsRun) {
  auto status = run_program({"sh", "-c", "true"}, {}, nullptr);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "helper programs are run by absolute path");
}

}  // namespace
}  // namespace pelk
