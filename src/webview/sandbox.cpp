#include "webview/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/spawn_signals.h"
#include "common/unique_fd.h"

extern char** environ;

namespace pelk::webview {
namespace {

constexpr int kCheckMillis = 5000;

// The namespaces a web process gets (users, processes, network, IPC, host name), with a
// /proc and /dev of its own, running a program that does nothing.
Status bubblewrap_runs() {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return os_error(errno, "pipe");
  files::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);  // a grandchild may keep the pipe open
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
  const char* argv[] = {kBubblewrap, "--ro-bind", "/", "/", "--proc", "/proc", "--dev", "/dev",
                        "--unshare-all", "--die-with-parent", "true", nullptr};
  const DefaultSignalsAttr attr;
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, kBubblewrap, &actions, attr.get(), const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  write_end.reset();
  if (rc != 0) return os_error(rc, std::string("run ") + kBubblewrap);

  // Its complaint, if any, is one short line.
  std::string said;
  int status = 0;
  bool exited = false, reading = true;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 >= kCheckMillis) break;
    pollfd p{read_end.get(), POLLIN, 0};
    if (!reading) {
      ::poll(nullptr, 0, 5);
    } else if (::poll(&p, 1, 5) > 0) {
      char buf[512];
      const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n > 0 && said.size() < 4096) said.append(buf, static_cast<size_t>(n));
      reading = n > 0 || (n < 0 && errno == EAGAIN);
    }
  }
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return make_error("bubblewrap did not finish within 5 s");
  }
  for (char buf[512]; reading && said.size() < 4096;) {
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  said = said.substr(0, said.find('\n'));
  if (!said.empty()) return make_error(said);
  return make_error(WIFEXITED(status) ? "bubblewrap exited with status " + std::to_string(WEXITSTATUS(status))
                                      : "bubblewrap ended by signal " + std::to_string(WTERMSIG(status)));
}

}  // namespace

SandboxCheck::SandboxCheck() : pending_(std::async(std::launch::async, web_sandbox_available)) {}

Status SandboxCheck::result() {
  try {
    return pending_.get();
  } catch (const std::exception& e) {
    return make_error(std::string("the check of the sandbox failed: ") + e.what());
  }
}

Status web_sandbox_available() {
  if (::access(kBubblewrap, X_OK) != 0) return make_error(std::string(kBubblewrap) + " is missing (package bubblewrap)");
  if (::access(kDbusProxy, X_OK) != 0)
    return make_error(std::string(kDbusProxy) + " is missing (package xdg-dbus-proxy)");
  return bubblewrap_runs();
}

}  // namespace pelk::webview
