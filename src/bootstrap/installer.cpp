#include "bootstrap/installer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
                     const fs::path& runtime_root) {
  std::vector<std::string> argv_text;
  argv_text.push_back(node.string());
  argv_text.push_back(script.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text = child_environment(runtime_root);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  UniqueFd out_r, out_w, err_r, err_w;
  {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return start_error(errno);
    out_r.reset(p[0]);
    out_w.reset(p[1]);
    if (::pipe2(p, O_CLOEXEC) != 0) return start_error(errno);
    err_r.reset(p[0]);
    err_w.reset(p[1]);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = ::posix_spawn_file_actions_init(&actions)) return start_error(rc);
  if (int rc = ::posix_spawnattr_init(&attr)) {
    ::posix_spawn_file_actions_destroy(&actions);
    return start_error(rc);
  }
  // Standard input at end of file, the two pipes on 1 and 2, every other descriptor of
  // this process closed in the child, and the runtime root as working directory.
  int rc = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!rc) rc = ::posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  if (!rc) rc = ::posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  if (!rc) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!rc) rc = ::posix_spawn_file_actions_addchdir_np(&actions, runtime_root.c_str());
  // The child starts with default signal handling and nothing blocked, whatever this
  // process ignores (SIGPIPE) or blocks in its threads.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  if (!rc) rc = ::posix_spawnattr_setsigdefault(&attr, &all);
  if (!rc) rc = ::posix_spawnattr_setsigmask(&attr, &none);
  if (!rc) rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  if (!rc) rc = ::posix_spawn(&pid, argv_text[0].c_str(), &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return start_error(rc);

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
