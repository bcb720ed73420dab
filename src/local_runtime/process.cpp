/*
 * Starts packaged services as child processes and owns them until they are killed and reaped.
 * spawn_service builds the environment, connects the child's output to two pipes and gives each
 * pipe to a log thread; the resulting RuntimeProcess holds the pid, both threads and the eventfd
 * that tells them to stop. RuntimeChildren collects such processes behind a mutex, can report one
 * that exited early, and on destruction kills them in reverse order. Ending is by ownership:
 * destroying a RuntimeProcess kills its child first and joins its log threads after.
 */
#include "local_runtime/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/spawn_signals.h"
#include "common/unique_fd.h"
#include "local_runtime/logs.h"

extern char** environ;

namespace pelk::local_runtime {
namespace fs = std::filesystem;
namespace {

// The inherited environment with the overrides applied in order; a name keeps its place.
std::vector<std::string> child_environment(const ServiceEnvironment& common, const ServiceTable& table,
                                           uint64_t heap_mb) {
  std::vector<std::pair<std::string, std::string>> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    // Entries without a name or without an equals sign cannot be overridden by name and are not
    // passed on.
    if (eq == std::string_view::npos || eq == 0) continue;
    vars.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  // The first entry of that name takes the value and later duplicates are erased, so the child
  // sees one definition. Setting A to 9 in A=1, B=2, A=3 gives A=9, B=2; an unknown name is
  // appended.
  auto set = [&vars](const std::string& name, const std::string& value) {
    bool found = false;
    for (auto it = vars.begin(); it != vars.end();) {
      if (it->first != name) {
        ++it;
      } else if (!found) {
        it->second = value;
        found = true;
        ++it;
      } else {
        it = vars.erase(it);
      }
    }
    if (!found) vars.emplace_back(name, value);
  };
  set("NODE_OPTIONS", "--max-old-space-size=" + std::to_string(heap_mb));
  // Later calls win: the service's table overrides the common values, and either can replace the
  // NODE_OPTIONS set above.
  for (const auto& [name, value] : common) set(name, value);
  for (const auto& [name, value] : table) set(name, value);

  std::vector<std::string> out;
  out.reserve(vars.size());
  for (auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

Status make_log_dir(const fs::path& log_dir) {
  std::error_code ec;
  if (log_dir.has_parent_path()) {
    fs::create_directories(log_dir.parent_path(), ec);
    if (ec) return os_error(ec.value());
  }
  // The logs hold terminal output: the directory is the user's alone.
  if (::mkdir(log_dir.c_str(), 0700) != 0) {
    const int err = errno;
    struct stat st;
    // An existing directory is accepted, also through a symbolic link, since stat follows it.
    // Anything else under that name is reported as ENOTDIR, because "file exists" would hide the
    // real problem.
    if (err != EEXIST || ::stat(log_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return os_error(err == EEXIST ? ENOTDIR : err);
  }
  ::chmod(log_dir.c_str(), 0700);
  return {};
}

// Both ends of a pipe; either may be given up early.
struct Pipe {
  files::UniqueFd read;
  files::UniqueFd write;
};

}  // namespace

// The result has kind Other whatever the kind of the cause; only its text is carried over.
Error io_error(std::string_view context, const Error& cause) {
  return Error{ErrorKind::Other, std::string(context) + ": " + cause.text};
}

// Exit code 1 gives "exit status: 1" and a kill gives "signal: 9 (SIGKILL)". sigabbrev_np returns
// the name without its SIG prefix, or null for an unknown signal, in which case the number stands
// alone.
std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    std::string text = "signal: " + std::to_string(sig);
    if (const char* abbrev = ::sigabbrev_np(sig)) text += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "wait status: " + std::to_string(status);
}

// ---- RuntimeProcess

RuntimeProcess::RuntimeProcess(std::string name, pid_t pid, std::thread out_log, std::thread err_log,
                               files::UniqueFd stop_logs)
    : name_(std::move(name)),
      pid_(pid),
      out_log_(std::move(out_log)),
      err_log_(std::move(err_log)),
      stop_logs_(std::move(stop_logs)) {}

// The source's pid becomes -1, which turns its destructor's kill into a no-op. Without that,
// moving a process into the list would kill the child it stands for.
RuntimeProcess::RuntimeProcess(RuntimeProcess&& other) noexcept
    : name_(std::move(other.name_)),
      pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      out_log_(std::move(other.out_log_)),
      err_log_(std::move(other.err_log_)),
      stop_logs_(std::move(other.stop_logs_)) {}

RuntimeProcess::~RuntimeProcess() {
  kill_and_reap();
  join_logs();
}

// An error means the wait failed or there is nothing left to wait for, an empty optional means the
// child is still running, and a value is its raw wait status.
Result<std::optional<int>> RuntimeProcess::try_wait() {
  if (pid_ <= 0 || reaped_) return make_error("child process already reaped");
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return os_error(errno);
  if (r == 0) return std::optional<int>();
  // Once reaped, the pid may be given to another process, so this flag must keep later calls from
  // waiting for it or signalling it.
  reaped_ = true;
  return std::optional<int>(status);
}

void RuntimeProcess::kill_and_reap() {
  // The pid check matters beyond moved-from objects: kill with -1 would signal every process this
  // user may signal, and with 0 the whole process group.
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

void RuntimeProcess::join_logs() {
  // The log threads poll this eventfd but do not read it, so one write stays visible to both.
  // Without it, join could hang while a grandchild keeps the pipe open.
  if (stop_logs_.valid()) {
    const uint64_t one = 1;
    (void)!::write(stop_logs_.get(), &one, sizeof one);
  }
  if (out_log_.joinable()) out_log_.join();
  if (err_log_.joinable()) err_log_.join();
}

// ---- RuntimeChildren

RuntimeChildren::RuntimeChildren() : shared_(std::make_unique<Shared>()) {}

// The last process added is killed first, and on_kill hears of each one before its signal. Logs
// are joined in a second pass, so waiting for one service's output does not delay killing the
// next. When poisoned, this pass is skipped and the list's elements clean up through their own
// destructors.
RuntimeChildren::~RuntimeChildren() {
  if (!shared_ || shared_->poisoned) return;
  auto& list = shared_->list;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (on_kill) on_kill(it->name());
    it->kill_and_reap();
  }
  for (auto& process : list) process.join_logs();
}

// Takes the process by value: if it cannot be stored, it is destroyed on return and its child is
// killed instead of being left running.
Status RuntimeChildren::push(RuntimeProcess process) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  if (shared_->poisoned) return make_error("Pelk runtime child lock poisoned");
  try {
    shared_->list.push_back(std::move(process));
  } catch (...) {
    shared_->poisoned = true;
    return make_error("Pelk runtime child lock poisoned");
  }
  return {};
}

// Finding an exited child also reaps it, so a second call fails with "already reaped" and no
// longer gives the exit status.
Status RuntimeChildren::check_none_exited() {
  std::lock_guard<std::mutex> lock(shared_->mu);
  if (shared_->poisoned) return make_error("Pelk runtime child lock poisoned");
  for (auto& process : shared_->list) {
    auto exited = process.try_wait();
    if (!exited.ok()) return exited.error();
    if (exited.value()) {
      return make_error("packaged " + process.name() + " exited during startup with " +
                        describe_wait_status(*exited.value()));
    }
  }
  return {};
}

size_t RuntimeChildren::size() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->list.size();
}

std::vector<std::pair<std::string, pid_t>> RuntimeChildren::processes() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  std::vector<std::pair<std::string, pid_t>> out;
  // A child that has been reaped is still listed, with its old pid.
  for (const auto& p : shared_->list) out.emplace_back(p.name(), p.pid());
  return out;
}

// ---- spawn_service

Result<RuntimeProcess> spawn_service(const std::string& name, const fs::path& program, const fs::path& script,
                                     const fs::path& working_dir, const fs::path& log_dir,
                                     const ServiceEnvironment& common, const ServiceTable& table, uint64_t heap_mb,
                                     const RuntimeLogPolicy& logs) {
  PELK_TRY(make_log_dir(log_dir));
  const std::string context = "launch packaged " + name;

  Pipe out, err;
  files::UniqueFd stop_logs(::eventfd(0, EFD_CLOEXEC));
  if (!stop_logs.valid()) return io_error(context, os_error(errno));
  int fds[2];
  // Close-on-exec keeps the original pipe ends out of other children. The dup2 actions below make
  // copies without the flag, and those are what this child keeps.
  if (::pipe2(fds, O_CLOEXEC) != 0) return io_error(context, os_error(errno));
  out.read.reset(fds[0]);
  out.write.reset(fds[1]);
  if (::pipe2(fds, O_CLOEXEC) != 0) return io_error(context, os_error(errno));
  err.read.reset(fds[0]);
  err.write.reset(fds[1]);

  const std::vector<std::string> env = child_environment(common, table, heap_mb);
  std::vector<char*> envp;
  // envp points into the strings of env, which must stay unchanged until posix_spawn has returned.
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::string program_text = program.string();
  std::string script_text = script.string();
  char* argv[] = {program_text.data(), script_text.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);
  // Runs before the program is executed, so a relative program or script path is resolved from
  // working_dir.
  posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  // Descriptors opened elsewhere in the program without close-on-exec stay out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  const DefaultSignalsAttr attr;
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, attr.get(), argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not used here.
  if (rc != 0) return io_error(context, os_error(rc));

  // The parent must give up its write ends, or the log threads would not see the end of the stream
  // after the child exits.
  out.write.reset();
  err.write.reset();

  // A failed log thread stops the child again: the value's destructor kills and reaps it.
  auto out_thread = bounded_log_thread(out.read.release(), log_dir / (name + ".out.log"),
                                       logs.max_file_bytes, logs.retained_files, stop_logs.get());
  if (!out_thread.ok()) {
    RuntimeProcess stop(name, pid, std::thread(), std::thread(), std::move(stop_logs));
    return io_error(context, out_thread.error());
  }
  auto err_thread = bounded_log_thread(err.read.release(), log_dir / (name + ".err.log"),
                                       logs.max_file_bytes, logs.retained_files, stop_logs.get());
  if (!err_thread.ok()) {
    // The running stdout thread is handed over so that it gets stopped and joined; destroying a
    // joinable std::thread would terminate the program.
    RuntimeProcess stop(name, pid, std::move(out_thread.value()), std::thread(), std::move(stop_logs));
    return io_error(context, err_thread.error());
  }
  return RuntimeProcess(name, pid, std::move(out_thread.value()), std::move(err_thread.value()),
                        std::move(stop_logs));
}

}  // namespace pelk::local_runtime
