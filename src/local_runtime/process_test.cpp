/*
 * Runs real /bin/sh scripts as services and checks what spawn_service gives a child, how a
 * RuntimeChildren group ends its members, and the wording of launch, start-up and wait-status
 * texts. A typical test writes a script into a temporary directory, spawns it, pushes the process
 * into a group and then polls for an effect visible from outside, such as a renamed file or a
 * zombie. Each poll gives up after 3000 rounds of 10 ms, about 30 seconds. Log contents are
 * asserted only after the group is destroyed, because the destructor joins the threads that write
 * them.
 */
#include "local_runtime/process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pelk::local_runtime {
namespace {
namespace fs = std::filesystem;
using pelk::testing::gone;
using pelk::testing::read_env_file;
using pelk::testing::ScopedEnv;
using pelk::testing::TempDir;

// Services are shell scripts here: /bin/sh plays the runtime's Node executable.
fs::path write_script(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path p = dir / name;
  // The temporary stream closes at the end of this statement, so the script is complete before a
  // shell reads it. No execute bit is set: the script is an argument to /bin/sh, not the program.
  std::ofstream(p) << body;
  return p;
}

// Waits until the file exists and is complete (the script renames it into place).
void await_file(const fs::path& p) {
  for (int i = 0; i < 3000 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A fatal assertion leaves only this helper; the calling test records the failure and carries
  // on.
  ASSERT_TRUE(fs::exists(p)) << p;
}

// PORT and HOST are missing here and NODE_ENV stands only in the server's table, so the two
// services show an inherited value and a replaced one for the same names.
const ServiceTable kPtyTable = {{"PTY_PORT", "3001"}, {"PTY_HOST", "127.0.0.1"}};
const ServiceTable kServerTable = {{"PORT", "3000"}, {"HOST", "0.0.0.0"}, {"NODE_ENV", "table-wins"}};

TEST(SpawnService, EnvironmentWorkingDirectoryAndDescriptors) {
  TempDir dir;
  const fs::path work = dir.path() / "host" / "app";
  fs::create_directories(work);
  const fs::path logs = dir.path() / "data" / "logs";
  // These stand for the program's own environment. NODE_OPTIONS must be replaced whole, not
  // extended; PORT and HOST must survive for the pty but lose to the server's table; the last one
  // must simply pass through.
  ScopedEnv node_options("NODE_OPTIONS", "--inspect --require /tmp/evil.js");
  ScopedEnv port("PORT", "1234");
  ScopedEnv host("HOST", "example.org");
  ScopedEnv kept("PELK_TEST_PASSES_THROUGH", "yes");
  // A descriptor the program left inheritable must not reach the service.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // Numbers 0 to 2 are the service's own standard streams and exist in any case, so the script's
  // test for this number means something only from 3 up.
  ASSERT_GE(leaked, 3);

  // The environment file is written last and renamed, so once it exists the other three files are
  // complete too. Its name carries $$, the shell's pid, which is the pid the test got from
  // spawn_service; both services share the working directory and would otherwise overwrite each
  // other's file. The final exec keeps that pid for sleep, so the kill hits the sleeping process
  // itself and leaves no grandchild behind.
  const fs::path script = write_script(dir.path(), "service.sh",
                                       "pwd > cwd.txt\n"
                                       "readlink /proc/$$/fd/0 > stdin.txt\n"
                                       "if [ -e /proc/$$/fd/" + std::to_string(leaked) + " ]; then echo leaked; else echo closed; fi > fd.txt\n"
                                       "echo to-stdout; echo to-stderr >&2\n"
                                       "env > env.tmp.$$; mv env.tmp.$$ env-$$.txt\n"
                                       "exec sleep 60\n");
  const ServiceEnvironment common = {{"NODE_ENV", "production"}, {"PELK_DATA_ROOT", "/data"}};

  struct Case {
    std::string name;
    ServiceTable table;
    std::map<std::string, std::string> expect;
    std::vector<std::string> absent;
  } cases[] = {
      {"pelk-pty", kPtyTable,
       {{"NODE_OPTIONS", "--max-old-space-size=512"}, {"PORT", "1234"}, {"HOST", "example.org"},
        {"NODE_ENV", "production"}, {"PTY_PORT", "3001"}, {"PELK_DATA_ROOT", "/data"},
        {"PELK_TEST_PASSES_THROUGH", "yes"}},
       {}},
      {"pelk-server", kServerTable,
       {{"NODE_OPTIONS", "--max-old-space-size=512"}, {"PORT", "3000"}, {"HOST", "0.0.0.0"},
        {"NODE_ENV", "table-wins"}, {"PELK_DATA_ROOT", "/data"}},
       {"PTY_PORT"}},
  };
  // Declared after the temporary directory, so it is destroyed first: a failed assertion that
  // returns early still kills the services before the directory object goes.
  RuntimeChildren children;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = spawn_service(c.name, "/bin/sh", script, work, logs, common, c.table, 512, {});
    ASSERT_TRUE(p.ok()) << p.error().text;
    // The pid is taken before the push, which moves the process out of the result.
    const fs::path env_file = work / ("env-" + std::to_string(p->pid()) + ".txt");
    ASSERT_TRUE(children.push(std::move(p.value())).ok());
    await_file(env_file);
    auto env = read_env_file(env_file);
    for (const auto& [k, v] : c.expect) EXPECT_EQ(env[k], v) << k;
    for (const auto& k : c.absent) EXPECT_EQ(env.count(k), 0u) << k;
  }
  ::close(leaked);
  // Both services wrote these three files in turn, so what is read here comes from the server,
  // started second.
  EXPECT_EQ(files::read_file(work / "cwd.txt").value(), work.string() + "\n");
  EXPECT_EQ(files::read_file(work / "stdin.txt").value(), "/dev/null\n");
  EXPECT_EQ(files::read_file(work / "fd.txt").value(), "closed\n");
  ASSERT_EQ(children.check_none_exited().ok(), true);

  struct stat st;
  // The test made only host/app, so the log directory and its parent come from spawn_service. The
  // mask drops the file type bits and leaves the permissions: owner only.
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Copied out first, since the block below moves the group away and destroys it.
  const auto pids = children.processes();
  { RuntimeChildren gone_now = std::move(children); }
  for (const auto& [name, pid] : pids) EXPECT_TRUE(gone(pid)) << name;
  // The threads were joined, so the output is on disk.
  for (const std::string name : {"pelk-pty", "pelk-server"}) {
    EXPECT_EQ(files::read_file(logs / (name + ".out.log")).value(), "to-stdout\n");
    EXPECT_EQ(files::read_file(logs / (name + ".err.log")).value(), "to-stderr\n");
  }
}

// The first child exits by itself and stays unreaped, the second is still sleeping, so one
// destructor meets both states. The kill callback is expected for both, the zombie included.
TEST(RuntimeChildren, KillsLastStartedFirstAndReapsAnAlreadyExitedChild) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  const fs::path quits = write_script(dir.path(), "quits.sh", "echo bye\nexit 0\n");
  const fs::path stays = write_script(dir.path(), "stays.sh", "echo hi\nexec sleep 60\n");
  std::vector<std::string> killed;
  std::vector<std::pair<std::string, pid_t>> pids;
  {
    // The group lives in an inner block so that its destructor has finished before the checks; the
    // list filled by the callback is declared outside because it must outlive the group.
    RuntimeChildren children;
    children.on_kill = [&killed](const std::string& name) { killed.push_back(name); };
    auto pty = spawn_service("pelk-pty", "/bin/sh", quits, dir.path(), logs, {}, {}, 512, {});
    ASSERT_TRUE(pty.ok()) << pty.error().text;
    const pid_t pty_pid = pty->pid();
    ASSERT_TRUE(children.push(std::move(pty.value())).ok());
    auto server = spawn_service("pelk-server", "/bin/sh", stays, dir.path(), logs, {}, {}, 1024, {});
    ASSERT_TRUE(server.ok()) << server.error().text;
    ASSERT_TRUE(children.push(std::move(server.value())).ok());
    // Watches the process from outside rather than through check_none_exited, so the child is left
    // unreaped for the destructor.
    for (int i = 0; i < 3000 && !testing::is_zombie(pty_pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(testing::is_zombie(pty_pid));
    // Without this wait the kill could come before the script had printed its line. The fallback
    // to an empty text covers a log that cannot be read yet.
    for (int i = 0; i < 3000 && files::read_file(logs / "pelk-server.out.log").value_or("").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pids = children.processes();
  }
  EXPECT_EQ(killed, (std::vector<std::string>{"pelk-server", "pelk-pty"}));
  for (const auto& [name, pid] : pids) EXPECT_TRUE(gone(pid)) << name;
  EXPECT_EQ(files::read_file(logs / "pelk-pty.out.log").value(), "bye\n");
  EXPECT_EQ(files::read_file(logs / "pelk-server.out.log").value(), "hi\n");
}

// The callback moves along with the group and must stay silent. The moved-from group has a null
// shared_ and is destroyed at the end of the test, so the destructor runs in that state as well.
TEST(RuntimeChildren, EmptyGroupDestroysQuietly) {
  RuntimeChildren children;
  std::vector<std::string> killed;
  children.on_kill = [&killed](const std::string& name) { killed.push_back(name); };
  EXPECT_TRUE(children.check_none_exited().ok());
  { RuntimeChildren moved = std::move(children); }
  EXPECT_TRUE(killed.empty());
}

TEST(RuntimeChildren, ReportsAServiceThatExitedDuringStartup) {
  struct Case {
    std::string body;
    std::string text;
  } cases[] = {
      {"exit 3\n", "packaged pelk-server exited during startup with exit status: 3"},
      {"kill -9 $$\n", "packaged pelk-server exited during startup with signal: 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    TempDir dir;
    const fs::path script = write_script(dir.path(), "s.sh", c.body);
    RuntimeChildren children;
    auto p = spawn_service("pelk-server", "/bin/sh", script, dir.path(), dir.path() / "logs", {}, {}, 1024, {});
    ASSERT_TRUE(p.ok()) << p.error().text;
    ASSERT_TRUE(children.push(std::move(p.value())).ok());
    Status status;
    // The assignment inside the condition keeps the first failing status for the checks below.
    for (int i = 0; i < 3000 && (status = children.check_none_exited()).ok(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text, c.text);
  }
}

TEST(SpawnService, FailuresStartNothing) {
  TempDir dir;
  // A regular file standing where the last case needs a directory, so file/logs cannot be created.
  write_script(dir.path(), "file", "x");
  const fs::path script = write_script(dir.path(), "s.sh", "exit 0\n");
  // A missing program and a missing working directory give the same text, since both are error 2.
  // The log directory fails before the launch, so its error must lack the launch context.
  struct Case {
    std::string name;
    fs::path program, work, logs;
    std::string text;  // empty: only "no launch context" is checked
  } cases[] = {
      {"missing program", dir.path() / "node", dir.path(), dir.path() / "logs",
       "launch packaged pelk-pty: No such file or directory (os error 2)"},
      {"not executable", script, dir.path(), dir.path() / "logs",
       "launch packaged pelk-pty: Permission denied (os error 13)"},
      {"missing working directory", "/bin/sh", dir.path() / "nowhere", dir.path() / "logs",
       "launch packaged pelk-pty: No such file or directory (os error 2)"},
      {"log directory not creatable", "/bin/sh", dir.path(), dir.path() / "file" / "logs", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(script.c_str(), 0644);
    auto p = spawn_service("pelk-pty", c.program, script, c.work, c.logs, {}, {}, 512, {});
    ASSERT_FALSE(p.ok());
    if (!c.text.empty()) {
      EXPECT_EQ(p.error().text, c.text);
    } else {
      EXPECT_EQ(p.error().text.find("launch packaged"), std::string::npos) << p.error().text;
    }
  }
}

TEST(DescribeWaitStatus, ExitAndSignal) {
  EXPECT_EQ(describe_wait_status(0), "exit status: 0");
  // On Linux the exit code sits in the second byte of a wait status, so 42 << 8 is a normal exit
  // with 42, while a bare 15 in the low bits is death by SIGTERM.
  EXPECT_EQ(describe_wait_status(42 << 8), "exit status: 42");
  EXPECT_EQ(describe_wait_status(SIGTERM), "signal: 15 (SIGTERM)");
}

TEST(IoError, ContextColonCause) {
  Error cause{ErrorKind::NotFound, "No such file or directory (os error 2)"};
  const Error e = io_error("launch packaged pelk-pty", cause);
  EXPECT_EQ(e.text, "launch packaged pelk-pty: No such file or directory (os error 2)");
  // The cause was NotFound; only its text survives.
  EXPECT_EQ(e.kind, ErrorKind::Other);
  EXPECT_EQ(io_error(std::string("replace ") + "x", cause).text, "replace x: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace pelk::local_runtime
