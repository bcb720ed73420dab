#include "common/run_program.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>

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

// A standard input that no pipe holds whole (4 MiB; a pipe holds 1 MiB at most by default,
// with 64 KiB pages): run_program hands it over before it looks at the clock, so what a helper
// does before it reads its input is done before the time limit counts, however slowly the
// machine started the helper.
const std::string& more_than_a_pipe_holds() {
  static const std::string input(4 << 20, 'x');
  return input;
}

// A helper still running at its time limit is killed, and the answer says so.
TEST(RunProgram, AHelperPastItsTimeLimitIsEnded) {
  testing::TempDir dir;
  const std::string pid_file = (dir.path() / "pid").string();
  auto status = run_program({"/bin/sh", "-c", "echo $$ > '" + pid_file + "'; cat > /dev/null; exec sleep 30"},
                            more_than_a_pipe_holds(), nullptr, nullptr, std::chrono::milliseconds(300));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind, ErrorKind::TimedOut);
  EXPECT_EQ(status.error().text, "/bin/sh did not finish within 300 ms");
  std::string pid;
  std::ifstream(pid_file) >> pid;
  ASSERT_FALSE(pid.empty());
  EXPECT_NE(::kill(std::stoi(pid), 0), 0);  // reaped, not left behind
}

// Whether the process still holds a pipe as its standard output: a descendant that kept the
// helper's open. (One that has closed it, exiting or not, no longer does.)
bool holds_pipe_as_stdout(pid_t pid) {
  std::error_code ec;
  const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/1", ec);
  return !ec && target.string().starts_with("pipe:");
}

// Kills a process a script left running, whatever the test's outcome.
struct KillAtEnd {
  pid_t pid = 0;
  ~KillAtEnd() {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

// The helper's own exit ends the call, whatever holds its pipes: a helper that closed them
// is still bound by the time limit, and a descendant that inherited them does not hold the
// caller once the helper has answered. Each script writes to PID_FILE the helper's pid or
// its descendant's.
TEST(RunProgram, TheHelpersExitNotItsPipesEndsTheCall) {
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::chrono::milliseconds> limit;
    std::string_view input;
    bool times_out;   // else it answers status 0 and this standard output
    const char* out;
    bool descendant;  // the pid is a descendant's, still holding the pipe; else the helper's, reaped
  };
  const Case cases[] = {
      {"closed its pipes, then ran past the limit",
       "echo $$ > PID_FILE; exec >&- 2>&-; cat > /dev/null; exec sleep 3", std::chrono::milliseconds(300),
       more_than_a_pipe_holds(), true, "", false},
      {"answered and exited, a descendant holds the pipes",
       "echo secret; sleep 10 & echo $! > PID_FILE; exit 0", std::nullopt, "", false, "secret\n", true},
      {"the same under a time limit", "echo secret; sleep 10 & echo $! > PID_FILE; exit 0",
       std::chrono::milliseconds(5000), "", false, "secret\n", true},
  };
  // One case's failed assertion ends that case only.
  auto check = [](const Case& c) {
    testing::TempDir dir;
    const std::string pid_file = (dir.path() / "pid").string();
    std::string script = c.script;
    script.replace(script.find("PID_FILE"), 8, "'" + pid_file + "'");
    std::string out;
    auto status = run_program({"/bin/sh", "-c", script}, c.input, &out, nullptr, c.limit);
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    const bool alive = ::kill(pid, 0) == 0;
    KillAtEnd leftover{alive ? pid : 0};
    if (c.descendant)
      EXPECT_TRUE(holds_pipe_as_stdout(pid)) << "the call waited for the descendant to let the pipe go";
    else
      EXPECT_FALSE(alive) << "the helper was not reaped";
    if (c.times_out) {
      ASSERT_FALSE(status) << "exit status " << *status;
      EXPECT_EQ(status.error().kind, ErrorKind::TimedOut);
      EXPECT_EQ(status.error().text, "/bin/sh did not finish within " + std::to_string(c.limit->count()) + " ms");
    } else {
      ASSERT_TRUE(status) << status.error().text;
      EXPECT_EQ(*status, 0);
      EXPECT_EQ(out, c.out);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

TEST(RunProgram, OnlyAbsolutePathsRun) {
  auto status = run_program({"sh", "-c", "true"}, {}, nullptr);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "helper programs are run by absolute path");
}

}  // namespace
}  // namespace pelk
