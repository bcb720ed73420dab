#include "bootstrap/installer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bootstrap/runtime_root.h"
#include "common/unique_fd.h"
#include "common/utf8_lossy.h"

extern char** environ;

namespace pelk::bootstrap {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kRootVariable = "PELK_RUNTIME_ROOT";

// Of the kind "other" whatever the errno, as the runner's other failure is.
Error start_error(int errnum) {
  return make_error(os_error(errnum, "run packaged runtime installer").text);
}

using files::UniqueFd;

// The program's own environment with PELK_RUNTIME_ROOT replaced (or added). Built before
// the spawn: nothing is allocated in the child.
std::vector<std::string> child_environment(const fs::path& root) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.size() > kRootVariable.size() && entry.substr(0, kRootVariable.size()) == kRootVariable &&
        entry[kRootVariable.size()] == '=')
      continue;
    env.emplace_back(entry);
  }
  env.push_back(std::string(kRootVariable) + "=" + root.string());
  return env;
}

// Drains both pipes together, so that a child filling one pipe while we block on the
// other can never deadlock. Standard output is read and thrown away.
int drain(int out_fd, int err_fd, std::string& err_text) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (auto& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      ssize_t got = ::read(p.fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        p.fd = -1;  // poll skips negative descriptors
        --open_count;
        continue;
      }
      if (p.fd == err_fd) err_text.append(buf, static_cast<size_t>(got));
    }
  }
  return 0;
}

// What the child needs between fork and exec, prepared before the fork: only
// async-signal-safe calls happen in the child.
struct ChildSetup {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* working_dir;
  int stdin_fd, stdout_fd, stderr_fd, exec_error_fd;
  pid_t parent;
};

// Puts `fd` at `target` for the exec, without close-on-exec.
bool place(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

[[noreturn]] void fail_child(int exec_error_fd) {
  const int err = errno;
  (void)!::write(exec_error_fd, &err, sizeof err);
  ::_exit(127);
}

[[noreturn]] void run_child(const ChildSetup& c) {
  // The installer changes `current`: it must never outlive the program that judges it,
  // or the next start would repair while it still runs.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_child(c.exec_error_fd);
  if (::getppid() != c.parent) ::_exit(127);  // the program already ended
  // Default signal handling and nothing blocked, whatever this process ignores (SIGPIPE)
  // or blocks in its threads.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Standard input at end of file, the two pipes on 1 and 2, every other descriptor of
  // this process closed, and the runtime root as working directory.
  int err_fd = c.exec_error_fd;
  if (err_fd <= 2) {
    err_fd = ::fcntl(err_fd, F_DUPFD_CLOEXEC, 3);
    if (err_fd < 0) ::_exit(127);
  }
  if (!place(c.stdin_fd, 0) || !place(c.stdout_fd, 1) || !place(c.stderr_fd, 2)) fail_child(err_fd);
  ::close_range(3, static_cast<unsigned>(err_fd) - 1, 0);
  ::close_range(static_cast<unsigned>(err_fd) + 1, ~0U, 0);
  if (::chdir(c.working_dir) != 0) fail_child(err_fd);
  ::execve(c.program, c.argv, c.envp);
  fail_child(err_fd);
}

}  // namespace

std::string describe_exit_status(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    int sig = WTERMSIG(wait_status);
    std::string text = "signal: " + std::to_string(sig);
    if (const char* abbrev = ::sigabbrev_np(sig)) text += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return "wait status: " + std::to_string(wait_status);
}

Status run_installer(const fs::path& node, const fs::path& script, const std::vector<std::string>& args,
                     const fs::path& root) {
  // The script runs in the root: paths relative to our working directory would name other
  // places from there.
  auto resolved = absolute_root(root);
  if (!resolved) return make_error("run packaged runtime installer: " + resolved.error().text);
  const fs::path& runtime_root = *resolved;
  std::error_code ec;
  std::vector<std::string> argv_text;
  argv_text.push_back(fs::absolute(node, ec).string());
  argv_text.push_back(fs::absolute(script, ec).string());
  if (ec) return start_error(ec.value());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text = child_environment(runtime_root);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  UniqueFd out_r, out_w, err_r, err_w, exec_r, exec_w;
  {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return start_error(errno);
    out_r.reset(p[0]);
    out_w.reset(p[1]);
    if (::pipe2(p, O_CLOEXEC) != 0) return start_error(errno);
    err_r.reset(p[0]);
    err_w.reset(p[1]);
    // Carries the child's errno when it cannot exec; closed by a successful exec.
    if (::pipe2(p, O_CLOEXEC) != 0) return start_error(errno);
    exec_r.reset(p[0]);
    exec_w.reset(p[1]);
  }
  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_in.valid()) return start_error(errno);

  ChildSetup setup{argv_text[0].c_str(), argv.data(), envp.data(), runtime_root.c_str(),
                   null_in.get(), out_w.get(), err_w.get(), exec_w.get(), ::getpid()};
  // Our own fork, since posix_spawn cannot ask for a parent-death signal. This thread
  // waits for the child below, so the signal (which follows the forking thread) comes
  // only when the program itself ends.
  const pid_t pid = ::fork();
  if (pid < 0) return start_error(errno);
  if (pid == 0) run_child(setup);

  exec_w.reset();
  null_in.reset();
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(exec_r.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return start_error(child_errno);
  }

  // Our copies of the write ends must go, or the reads never see end of file.
  out_w.reset();
  err_w.reset();
  std::string err_text;
  int drain_error = drain(out_r.get(), err_r.get(), err_text);
  if (drain_error != 0) {
    // Without readers the child meets SIGPIPE instead of blocking our wait forever.
    out_r.reset();
    err_r.reset();
  }

  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid, &status, 0);
    if (got == pid) break;
    if (got < 0 && errno == EINTR) continue;
    return start_error(errno);
  }
  if (drain_error != 0) return start_error(drain_error);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return make_error("packaged runtime installer failed (" + describe_exit_status(status) +
                    "): " + text::trim_white(text::utf8_lossy(err_text)));
}

}  // namespace pelk::bootstrap
