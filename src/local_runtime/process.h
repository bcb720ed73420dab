// The local services as child processes: one started service (`RuntimeProcess`) and the
// group of one start (`RuntimeChildren`). Destroying the group kills the children, last
// started first, reaps them and joins their log threads; nothing else ever stops them, so
// services outlive the program unless their group is destroyed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"
#include "local_runtime/runtime_manifest.h"

namespace pelk::local_runtime {

// "context: cause"; the cause's kind is not kept.
Error io_error(std::string_view context, const Error& cause);

// The environment both services share, ordered by name.
using ServiceEnvironment = std::map<std::string, std::string>;
// One service's own variables, applied last and in order.
using ServiceTable = std::vector<std::pair<std::string, std::string>>;

// "exit status: 3" for a normal exit, "signal: 9 (SIGKILL)" for a killed child.
std::string describe_wait_status(int wait_status);

class RuntimeProcess {
 public:
  // `stop_logs` is the descriptor the log threads watch for the end of their copying.
  RuntimeProcess(std::string name, pid_t pid, std::thread out_log, std::thread err_log,
                 files::UniqueFd stop_logs = {});
  RuntimeProcess(RuntimeProcess&& other) noexcept;
  RuntimeProcess& operator=(RuntimeProcess&&) = delete;
  RuntimeProcess(const RuntimeProcess&) = delete;
  // A service that never joined a group is stopped on its own.
  ~RuntimeProcess();

  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }

  // Without waiting: the wait status once the child has ended (it is then reaped), none
  // while it runs.
  Result<std::optional<int>> try_wait();
  // SIGKILL, then wait until it is reaped. A child already reaped is not signalled, since
  // its id may have been reused.
  void kill_and_reap();
  // Standard output's thread first. The threads copy what the pipes hold and end without
  // waiting for end of file: a process the service started may hold its pipes for ever.
  void join_logs();

 private:
  std::string name_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::thread out_log_;
  std::thread err_log_;
  files::UniqueFd stop_logs_;
};

class RuntimeChildren {
 public:
  RuntimeChildren();
  RuntimeChildren(RuntimeChildren&&) noexcept = default;
  RuntimeChildren& operator=(RuntimeChildren&&) = delete;
  RuntimeChildren(const RuntimeChildren&) = delete;
  ~RuntimeChildren();

  // Appends under the lock. A poisoned list answers "Pelk runtime child lock poisoned".
  Status push(RuntimeProcess process);

  // One pass of the start-up check: fails when a service has already exited, with
  // "packaged <name> exited during startup with <status>".
  Status check_none_exited();

  size_t size() const;
  std::vector<std::pair<std::string, pid_t>> processes() const;

  // Seen before each child is killed at destruction; lets tests follow the kill order.
  std::function<void(const std::string& name)> on_kill;

 private:
  struct Shared {
    mutable std::mutex mu;
    bool poisoned = false;
    std::vector<RuntimeProcess> list;
  };
  std::unique_ptr<Shared> shared_;
};

// Starts one service: `program script` in working_dir, standard input from /dev/null,
// standard output and error piped into "<name>.out.log" / "<name>.err.log" in log_dir,
// no other descriptor inherited. The environment is this process's, then NODE_OPTIONS set
// to the heap bound alone, then `common`, then `table`, each replacing earlier values.
Result<RuntimeProcess> spawn_service(const std::string& name, const std::filesystem::path& program,
                                     const std::filesystem::path& script, const std::filesystem::path& working_dir,
                                     const std::filesystem::path& log_dir, const ServiceEnvironment& common,
                                     const ServiceTable& table, uint64_t heap_mb, const RuntimeLogPolicy& logs);

}  // namespace pelk::local_runtime
