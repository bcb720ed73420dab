#include "bootstrap/installer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "support/temp_dir.h"

namespace pelk::bootstrap {
namespace {
namespace fs = std::filesystem;
using pelk::testing::TempDir;

// The runner takes any interpreter: /bin/sh stands in for Node so that each case is one
// short shell script.
fs::path write_script(const fs::path& dir, const std::string& body) {
  fs::path p = dir / "script.sh";
  std::ofstream(p) << body;
  return p;
}

Status run_sh(const TempDir& dir, const std::string& body, std::vector<std::string> args = {"install"}) {
  fs::path root = dir.path() / "root";
  fs::create_directories(root);
  return run_installer("/bin/sh", write_script(dir.path(), body), args, root);
}

TEST(RunInstaller, FailureTexts) {
  struct Case {
    const char* script;
    const char* text;
  } cases[] = {
      {"echo boom >&2; exit 3", "packaged runtime installer failed (exit status: 3): boom"},
      {"exit 1", "packaged runtime installer failed (exit status: 1): "},
      {"echo partial >&2; kill -9 $$", "packaged runtime installer failed (signal: 9 (SIGKILL)): partial"},
      {"echo 'out is dropped'; printf '  \\n\\tbad \\377 byte\\n\\n' >&2; exit 2",
       "packaged runtime installer failed (exit status: 2): bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Status s = run_sh(dir, c.script);
    ASSERT_FALSE(s.ok()) << c.script;
    EXPECT_EQ(s.error().text, c.text) << c.script;
    EXPECT_EQ(s.error().kind, ErrorKind::Other);
  }
}

TEST(RunInstaller, SuccessDropsOutput) {
  TempDir dir;
  EXPECT_TRUE(run_sh(dir, "echo fine; echo noise >&2; exit 0").ok());
}

TEST(RunInstaller, ProgramThatCannotStart) {
  TempDir dir;
  fs::path script = write_script(dir.path(), "exit 0");
  fs::path not_exec = dir.path() / "node";
  std::ofstream(not_exec) << "#!/bin/sh\n";
  ::chmod(not_exec.c_str(), 0644);
  struct Case {
    fs::path node;
    const char* text;
  } cases[] = {
      {dir.path() / "missing" / "node", "run packaged runtime installer: No such file or directory (os error 2)"},
      {not_exec, "run packaged runtime installer: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    Status s = run_installer(c.node, script, {"install"}, dir.path());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text, c.text);
  }
}

TEST(RunInstaller, MissingRootIsAStartFailure) {
  TempDir dir;
  Status s = run_installer("/bin/sh", write_script(dir.path(), "exit 0"), {"prune"}, dir.path() / "absent");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "run packaged runtime installer: No such file or directory (os error 2)");
}

// A child that fills both pipes far past their buffers must not hang the runner.
TEST(RunInstaller, MebibyteOnBothPipes) {
  TempDir dir;
  const std::string fill =
      "head -c 1048576 /dev/zero | tr '\\0' o; head -c 1048576 /dev/zero | tr '\\0' e >&2; "
      "head -c 1048576 /dev/zero | tr '\\0' o; ";
  EXPECT_TRUE(run_sh(dir, fill + "exit 0").ok());
  Status s = run_sh(dir, fill + "exit 4");
  ASSERT_FALSE(s.ok());
  const std::string prefix = "packaged runtime installer failed (exit status: 4): ";
  ASSERT_EQ(s.error().text.size(), prefix.size() + 1048576);
  EXPECT_EQ(s.error().text.substr(0, prefix.size()), prefix);
  EXPECT_EQ(s.error().text.find_first_not_of('e', prefix.size()), std::string::npos);
}

// Working directory, PELK_RUNTIME_ROOT (replacing an inherited one), arguments in order,
// standard input at end of file, and no descriptor of ours leaking into the child.
TEST(RunInstaller, ChildEnvironment) {
  TempDir dir;
  fs::path root = dir.path() / "runtime root";
  fs::create_directories(root);
  ASSERT_EQ(::setenv("PELK_RUNTIME_ROOT", "/somewhere/else", 1), 0);
  int leaked = ::fcntl(0, F_DUPFD, 200);  // no close-on-exec
  ASSERT_GE(leaked, 200);
  fs::path report = dir.path() / "report";
  std::string body =
      "{ pwd; echo \"$PELK_RUNTIME_ROOT\"; echo \"$#:$1|$2|$3\";"
      "  if read -r line; then echo stdin-had-data; else echo stdin-eof; fi;"
      "  if [ -e /proc/$$/fd/" + std::to_string(leaked) + " ]; then echo leaked; else echo closed; fi;"
      "} > '" + report.string() + "'";
  Status s = run_installer("/bin/sh", write_script(dir.path(), body), {"activate", "pelk-1.2.3", "two words"}, root);
  ::close(leaked);
  ::unsetenv("PELK_RUNTIME_ROOT");
  ASSERT_TRUE(s.ok()) << s.error().text;
  auto text = files::read_file(report);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, root.string() + "\n" + root.string() + "\n3:activate|pelk-1.2.3|two words\nstdin-eof\nclosed\n");
}

TEST(DescribeExitStatus, Forms) {
  struct Case {
    int status;
    const char* text;
  } cases[] = {
      {3 << 8, "exit status: 3"},
      {255 << 8, "exit status: 255"},
      {SIGKILL, "signal: 9 (SIGKILL)"},
      {SIGTERM, "signal: 15 (SIGTERM)"},
      {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_exit_status(c.status), c.text);
}

}  // namespace
}  // namespace pelk::bootstrap
