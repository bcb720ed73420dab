#include "common/run_program.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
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

using Streams = std::vector<std::pair<files::UniqueFd, std::string*>>;

// Without pidfd_open the helper's exit is looked for this often.
constexpr int kExitPollMs = 10;

// Becomes readable when the process exits; invalid where the kernel has no pidfd_open.
files::UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return files::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  return files::UniqueFd();
#endif
}

// One read from a stream poll found ready, kept up to kMaxCapturedBytes; a stream at its end
// is closed. Answers the bytes read.
size_t read_ready(std::pair<files::UniqueFd, std::string*>& stream, std::span<char> buf) {
  auto& [fd, text] = stream;
  ssize_t got;
  do {
    got = ::read(fd.get(), buf.data(), buf.size());
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    fd.reset();
    return 0;
  }
  const size_t room = kMaxCapturedBytes - std::min(text->size(), kMaxCapturedBytes);
  text->append(buf.data(), std::min(static_cast<size_t>(got), room));
  return static_cast<size_t>(got);
}

// After the helper's exit: what its pipes hold is read without waiting for descendants that
// inherited them to close them. No more than a pipe's capacity is taken from each, so a
// descendant that keeps writing cannot hold the caller either.
void drain(Streams& streams, std::span<char> buf) {
  for (auto& stream : streams) {
    if (!stream.first.valid()) continue;
    const int capacity = ::fcntl(stream.first.get(), F_GETPIPE_SZ);
    const size_t limit = capacity > 0 ? static_cast<size_t>(capacity) : 64 * 1024;
    size_t taken = 0;
    while (stream.first.valid() && taken < limit) {
      pollfd ready{stream.first.get(), POLLIN, 0};
      const int n = ::poll(&ready, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      taken += read_ready(stream, buf);
    }
    stream.first.reset();
  }
}

// Ends a helper past its time; it is reaped, so nothing is left behind.
void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int wstatus;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
}

// The read buffer may hold a password: it is wiped however the reading ends.
struct ReadBuffer {
  char bytes[4096];
  ~ReadBuffer() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// Reads the captured streams side by side until the helper exits, then answers its wait
// status; past the deadline the helper is killed and the answer is a timed-out error.
Result<int> read_until_exit(pid_t pid, Streams& streams, const std::string& program,
                            std::optional<std::chrono::milliseconds> time_limit,
                            std::optional<std::chrono::steady_clock::time_point> deadline) {
  const files::UniqueFd pidfd = open_pidfd(pid);
  ReadBuffer buf;
  std::vector<pollfd> fds;
  std::vector<size_t> owner;
  for (;;) {
    int wstatus = 0;
    const pid_t waited = ::waitpid(pid, &wstatus, WNOHANG);
    if (waited == pid) {
      drain(streams, buf.bytes);
      return wstatus;
    }
    if (waited < 0 && errno != EINTR) return os_error(errno, "wait for " + program);
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        kill_and_reap(pid);
        return make_error(ErrorKind::TimedOut,
                          program + " did not finish within " + std::to_string(time_limit->count()) + " ms");
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 60000));
    }
    if (!pidfd.valid()) wait_ms = wait_ms < 0 ? kExitPollMs : std::min(wait_ms, kExitPollMs);
    fds.clear();
    owner.clear();
    for (size_t i = 0; i < streams.size(); ++i) {
      if (!streams[i].first.valid()) continue;
      fds.push_back({streams[i].first.get(), POLLIN, 0});
      owner.push_back(i);
    }
    // Its readiness is taken up by the waitpid above on the next turn.
    if (pidfd.valid()) fds.push_back({pidfd.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), wait_ms) < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      kill_and_reap(pid);
      return os_error(err, "wait for " + program);
    }
    for (size_t i = 0; i < owner.size(); ++i)
      if (fds[i].revents != 0) read_ready(streams[owner[i]], buf.bytes);
  }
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
  Streams captured;
  // Without a capture of its own, a stream with a time limit is still read here and dropped:
  // what a helper killed at the limit leaves running cannot write into this program's own.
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
  auto wstatus = read_until_exit(pid, captured, argv[0], time_limit, deadline);
  if (!wstatus) return wstatus.error();
  if (WIFEXITED(*wstatus)) return WEXITSTATUS(*wstatus);
  return 128 + (WIFSIGNALED(*wstatus) ? WTERMSIG(*wstatus) : 0);
}

}  // namespace pelk
