#include "common/run_program.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <utility>

#include "common/unique_fd.h"

extern char** environ;

namespace pelk {
namespace {

// Writes to a pipe without letting a reader that went away kill us with SIGPIPE.
void write_ignoring_sigpipe(int fd, std::string_view bytes) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  size_t done = 0;
  bool broken = false;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      broken = errno == EPIPE;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (broken) {
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);  // consume the pending SIGPIPE
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
}

// A pipe whose read end stays with us and whose write end the child gets.
struct Pipe {
  files::UniqueFd read_end, write_end;
};

Result<Pipe> make_pipe(const std::string& program) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno, "start " + program);
  return Pipe{files::UniqueFd(fds[0]), files::UniqueFd(fds[1])};
}

// Reads the captured streams until the helper closes them, keeping up to
// kMaxCapturedBytes of each; false when the deadline came first. The buffer may hold a
// password: it is wiped.
bool read_until_closed(std::vector<std::pair<files::UniqueFd, std::string*>>& streams,
                       std::optional<std::chrono::steady_clock::time_point> deadline) {
  char buf[4096];
  std::vector<pollfd> fds;
  std::vector<size_t> owner;
  bool in_time = true;
  for (;;) {
    fds.clear();
    owner.clear();
    for (size_t i = 0; i < streams.size(); ++i) {
      if (!streams[i].first.valid()) continue;
      fds.push_back({streams[i].first.get(), POLLIN, 0});
      owner.push_back(i);
    }
    if (fds.empty()) break;
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        in_time = false;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 60000));
    }
    const int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto& [fd, text] = streams[owner[i]];
      const ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fd.reset();
        continue;
      }
      const size_t room = kMaxCapturedBytes - std::min(text->size(), kMaxCapturedBytes);
      text->append(buf, std::min(static_cast<size_t>(got), room));
    }
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return in_time;
}

}  // namespace

Result<int> run_program(const std::vector<std::string>& argv, std::string_view stdin_text, std::string* stdout_text,
                        std::string* stderr_text, std::optional<std::chrono::milliseconds> time_limit) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (time_limit) deadline = std::chrono::steady_clock::now() + *time_limit;
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/')
    return make_error(ErrorKind::InvalidInput, "helper programs are run by absolute path");
  auto in = make_pipe(argv[0]);
  if (!in) return in.error();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in->read_end.get(), STDIN_FILENO);
  // The child's ends of the captured streams, closed here once it has them.
  std::vector<files::UniqueFd> child_ends;
  std::vector<std::pair<files::UniqueFd, std::string*>> captured;
  // Without a capture of its own, a stream with a time limit is still read here: a helper
  // that outlived the limit is known by the streams it still holds open.
  std::string dropped_out, dropped_err;
  for (auto [target, text, spare] : {std::tuple{STDOUT_FILENO, stdout_text, &dropped_out},
                                     std::tuple{STDERR_FILENO, stderr_text, &dropped_err}}) {
    if (!text && time_limit) text = spare;
    if (!text) continue;
    auto pipe = make_pipe(argv[0]);
    if (!pipe) {
      posix_spawn_file_actions_destroy(&actions);
      return pipe.error();
    }
    posix_spawn_file_actions_adddup2(&actions, pipe->write_end.get(), target);
    child_ends.push_back(std::move(pipe->write_end));
    captured.emplace_back(std::move(pipe->read_end), text);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  in->read_end.reset();
  child_ends.clear();
  if (rc != 0) return os_error(rc, "start " + argv[0]);
  write_ignoring_sigpipe(in->write_end.get(), stdin_text);
  in->write_end.reset();
  const bool in_time = read_until_closed(captured, deadline);
  if (!in_time) ::kill(pid, SIGKILL);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return os_error(errno, "wait for " + argv[0]);
  }
  if (!in_time)
    return make_error(ErrorKind::TimedOut,
                      argv[0] + " did not finish within " + std::to_string(time_limit->count()) + " ms");
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  return 128 + (WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0);
}

}  // namespace pelk
