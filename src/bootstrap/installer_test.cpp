/*
 * Tests run_installer with real child processes. The first tests pass /bin/sh as the executable
 * with a script from a temporary directory, then check the returned Status or a report file the
 * script wrote. The SubstituteRelease tests unpack a packed release and drive its own installer
 * through the subcommands, checking versions, error texts and the log it leaves. Environment
 * variables and the working directory belong to the whole process, so these tests must not run
 * concurrently in one process.
 */
#include "bootstrap/installer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "bootstrap/runtime_root.h"
#include "support/runtime_release.h"
#include "support/scoped_cwd.h"
#include "support/temp_dir.h"

namespace pelk::bootstrap {
namespace {
namespace fs = std::filesystem;
using pelk::testing::TempDir;

// The runner takes any interpreter: /bin/sh stands in for Node so that each case is one
// short shell script.
fs::path write_script(const fs::path& dir, const std::string& body) {
  // The temporary stream is closed at the end of its statement, so the whole body is in the file
  // before a child reads it.
  fs::path p = dir / "script.sh";
  std::ofstream(p) << body;
  return p;
}

// The root is created first because a missing one is a start failure, which would hide the
// script's own result. The script lies beside the root, not in it.
Status run_sh(const TempDir& dir, const std::string& body, std::vector<std::string> args = {"install"}) {
  fs::path root = dir.path() / "root";
  fs::create_directories(root);
  return run_installer("/bin/sh", write_script(dir.path(), body), args, root);
}

TEST(RunInstaller, FailureTexts) {
  // The second script prints nothing, so the text ends right after the colon and space. The third
  // kills itself after writing, and what it wrote is still reported. In the fourth, octal \377 is
  // byte 0xFF, which is never valid UTF-8 and becomes U+FFFD, the bytes EF BF BD; the white space
  // around the text is trimmed.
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
  // The file has a valid first line but, at mode 0644, no execute bit, so the start is refused
  // with EACCES, error 13.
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
    EXPECT_EQ(s.error().kind, ErrorKind::Other) << c.text;
  }
}

// The shell and the script both exist here, so only the absent root can cause the error. Its text
// equals that for a missing executable, so the message does not tell the two apart.
TEST(RunInstaller, MissingRootIsAStartFailure) {
  TempDir dir;
  Status s = run_installer("/bin/sh", write_script(dir.path(), "exit 0"), {"prune"}, dir.path() / "absent");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "run packaged runtime installer: No such file or directory (os error 2)");
  EXPECT_EQ(s.error().kind, ErrorKind::Other);
}

// A child that fills both pipes far past their buffers must not hang the runner.
TEST(RunInstaller, MebibyteOnBothPipes) {
  TempDir dir;
  // The script writes a mebibyte to stdout, one to stderr and another to stdout. A runner that
  // read either stream to its end before touching the other would leave the child blocked on a
  // full pipe, with both sides waiting for ever.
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
  // F_DUPFD returns the lowest free descriptor from 200 up, a number the shell is unlikely to open
  // for itself.
  int leaked = ::fcntl(0, F_DUPFD, 200);  // no close-on-exec
  ASSERT_GE(leaked, 200);
  fs::path report = dir.path() / "report";
  // The report goes to a file because stdout is dropped. read fails at end of file, and
  // /proc/$$/fd lists the shell's own open descriptors. An argument count of 3 shows that "two
  // words" stayed one argument.
  std::string body =
      "{ pwd; echo \"$PELK_RUNTIME_ROOT\"; echo \"$#:$1|$2|$3\";"
      "  if read -r line; then echo stdin-had-data; else echo stdin-eof; fi;"
      "  if [ -e /proc/$$/fd/" + std::to_string(leaked) + " ]; then echo leaked; else echo closed; fi;"
      "} > '" + report.string() + "'";
  Status s = run_installer("/bin/sh", write_script(dir.path(), body), {"activate", "pelk-1.2.3", "two words"}, root);
  ::close(leaked);
  ::unsetenv("PELK_RUNTIME_ROOT");
  // Checked only after the clean-up, as a failed ASSERT leaves the test at once and the variable
  // would stay set for later tests.
  ASSERT_TRUE(s.ok()) << s.error().text;
  auto text = files::read_file(report);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, root.string() + "\n" + root.string() + "\n3:activate|pelk-1.2.3|two words\nstdin-eof\nclosed\n");
}

TEST(DescribeExitStatus, Forms) {
  // A wait status holds the exit code in bits 8 to 15, the signal in the low seven bits and the
  // core-dump flag in 0x80: 3 << 8 is 768, exit code 3, and SIGSEGV | 0x80 is 139, signal 11 with
  // a core.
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

// The substitute release's own installer, driven as the install and the repair drive it.
namespace pelk::bootstrap {
namespace {

std::string read_text(const fs::path& p) {
  auto t = files::read_file(p);
  return t ? *t : std::string("<unreadable>");
}

TEST(SubstituteRelease, InstallActivatePruneRollback) {
  TempDir dir;
  fs::path root = dir.path() / "root";
  fs::create_directories(root);
  auto v1 = pelk::testing::pack_runtime_release(dir.path() / "out", {.version = "1.0.0"});
  auto v2 = pelk::testing::pack_runtime_release(dir.path() / "out", {.version = "2.0.0"});
  ASSERT_TRUE(v1.browsers.has_value());

  // Unpacks the release into staging and runs that copy's own Node and script, so nothing needs to
  // be installed beforehand. Activation is tried only if the install succeeded; the returned
  // Status is that of the last step run.
  auto stage_and_install = [&](const pelk::testing::PackedRelease& r) {
    fs::path staging = root / "staging" / ("pelk-" + r.version);
    pelk::testing::untar_stripped(r.runtime.path, staging);
    Status s = run_installer(node_binary(staging), installer_script(staging), {"install", staging.string()}, root);
    if (s) s = run_installer(node_binary(staging), installer_script(staging), {"activate", "pelk-" + r.version}, root);
    return s;
  };
  ASSERT_TRUE(stage_and_install(v1).ok());
  EXPECT_EQ(installed_version(root), "1.0.0");
  EXPECT_TRUE(runtime_ready(root));
  ASSERT_TRUE(stage_and_install(v2).ok());
  EXPECT_EQ(installed_version(root), "2.0.0");
  ASSERT_TRUE(run_installer(node_binary(current_dir(root)), installer_script(current_dir(root)), {"prune"}, root).ok());
  EXPECT_TRUE(fs::exists(root / "versions" / "pelk-1.0.0"));  // kept for a rollback

  // The rollback runs from the staged copy, which the install left in place, while the active
  // version changes from 2.0.0 to 1.0.0.
  fs::path staging2 = root / "staging" / "pelk-2.0.0";
  ASSERT_TRUE(run_installer(node_binary(staging2), installer_script(staging2), {"rollback"}, root).ok());
  EXPECT_EQ(installed_version(root), "1.0.0");
  EXPECT_EQ(read_text(root / "fixture-installer.log"),
            "install " + (root / "staging" / "pelk-1.0.0").string() + "\nactivate pelk-1.0.0\n" +
                "install " + staging2.string() + "\nactivate pelk-2.0.0\nprune\nrollback\n");
}

TEST(SubstituteRelease, InjectedFailures) {
  TempDir dir;
  fs::path root = dir.path() / "root";
  fs::create_directories(root);
  auto r = pelk::testing::pack_runtime_release(dir.path() / "out");
  fs::path staging = root / "staging" / "pelk-1.0.0";
  pelk::testing::untar_stripped(r.runtime.path, staging);
  auto run = [&](std::vector<std::string> args) {
    return run_installer(node_binary(staging), installer_script(staging), args, root);
  };

  // The child inherits this variable, and the fixture answers it by failing install with exit
  // status 2. It is removed before the assertions so that later runs are not affected.
  ASSERT_EQ(::setenv("PELK_FIXTURE_FAIL", "install:2", 1), 0);
  Status s = run({"install", staging.string()});
  ::unsetenv("PELK_FIXTURE_FAIL");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "packaged runtime installer failed (exit status: 2): fixture installer: forced failure of install");
  EXPECT_FALSE(fs::exists(root / "versions" / "pelk-1.0.0"));

  // This file in the root makes activate die by SIGKILL, while install, run first, still succeeds.
  std::ofstream(root / "fixture-fail-activate") << "SIGKILL";
  ASSERT_TRUE(run({"install", staging.string()}).ok());
  s = run({"activate", "pelk-1.0.0"});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "packaged runtime installer failed (signal: 9 (SIGKILL)): fixture installer: forced failure of activate");
  EXPECT_FALSE(installed_version(root).has_value());

  // With the file left in place, the forced failure would hide the installer's own refusal of a
  // version that was never installed.
  fs::remove(root / "fixture-fail-activate");
  s = run({"activate", "pelk-9.9.9"});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "packaged runtime installer failed (exit status: 1): fixture installer: versions/pelk-9.9.9 is not installed");
}

}  // namespace
}  // namespace pelk::bootstrap

namespace pelk::bootstrap {
namespace {

// With only HOME set, the root the callers resolve is $HOME/.pelk/runtime, and the script
// runs there with PELK_RUNTIME_ROOT naming it.
TEST(RunInstaller, DefaultRootFromHome) {
  TempDir dir;
  // Copied into a string, because the pointer from getenv need not stay valid once setenv has
  // changed the variable.
  std::string saved_home = ::getenv("HOME") ? ::getenv("HOME") : "";
  ::unsetenv("PELK_RUNTIME_ROOT");
  ::setenv("HOME", (dir.path() / "home").c_str(), 1);
  auto root = runtime_root();
  if (!saved_home.empty()) ::setenv("HOME", saved_home.c_str(), 1);
  ASSERT_TRUE(root.ok());
  ASSERT_EQ(*root, dir.path() / "home" / ".pelk" / "runtime");
  fs::create_directories(*root);
  fs::path report = dir.path() / "report";
  ASSERT_TRUE(run_installer("/bin/sh", write_script(dir.path(), "{ pwd; echo \"$PELK_RUNTIME_ROOT\"; } > '" + report.string() + "'"),
                            {"prune"}, *root)
                  .ok());
  EXPECT_EQ(files::read_file(report).value(), root->string() + "\n" + root->string() + "\n");
}

// An empty root is the working directory: the script runs there, told the root as it is,
// set and empty.
// A root named relative to the working directory (the empty root is that directory) is
// where the script runs, and the script learns it as an absolute path, as it does its own
// path: named relative to our working directory, neither would mean anything from there.
TEST(RunInstaller, ARelativeOrEmptyRootIsResolvedAgainstTheWorkingDirectory) {
  for (const char* root : {"", "rel/root"}) {
    SCOPED_TRACE(std::string("root \"") + root + "\"");
    TempDir dir;
    fs::create_directories(dir.path() / root);
    const fs::path report = dir.path() / "report";
    // ${PELK_RUNTIME_ROOT-unset} prints "unset" only if the variable is missing; a set but empty
    // value would give an empty line. $0 is the script path as the runner passed it.
    write_script(dir.path(), "{ pwd; echo \"${PELK_RUNTIME_ROOT-unset}\"; echo \"$0\"; } > '" + report.string() + "'");
    Status ran;
    fs::path expected_root;
    {
      testing::ScopedCwd cwd(dir.path());
      expected_root = *root ? fs::current_path() / root : fs::current_path();
      // For "rel/root" the child runs two levels below script.sh, so the shell finds the script
      // only if its path was made absolute first.
      ran = run_installer("/bin/sh", "script.sh", {"prune"}, root);
    }
    ASSERT_TRUE(ran.ok()) << ran.error().text;
    EXPECT_EQ(files::read_file(report).value(), fs::canonical(dir.path() / root).string() + "\n" +
                                                    expected_root.string() + "\n" +
                                                    (fs::canonical(dir.path()) / "script.sh").string() + "\n");
  }
}

}  // namespace
}  // namespace pelk::bootstrap
