// Named cross-process locks: locks/{name}.lock under a base directory, created
// exclusively and holding its owner's record {"pid","acquiredAtMs","heartbeatMs"} as
// compact JSON. Advisory; no operating-system file lock.
//
// A waiter judges an existing file: a heartbeat 30 s old or older is stale; otherwise a
// record naming this process counts as held (so threads of one process exclude each
// other too), a pid that is not a positive 32-bit value or names no running process is
// stale, and a live process (signalable or not) holds it. A file without a readable record
// is stale once its modification time is more than 30 s old. Stale files are removed
// and the creation retried; held ones are polled every 25 ms until the wall-clock
// deadline, then "another process is still preparing `{name}`".
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "common/clock.h"
#include "common/result.h"

namespace pelk::process_lock {

namespace fs = std::filesystem;

struct LockOwner {
  uint32_t pid = 0;
  int64_t acquired_at_ms = 0;
  int64_t heartbeat_ms = 0;
};

bool operator==(const LockOwner& a, const LockOwner& b);

// Stops its thread and waits for it when destroyed.
class Heartbeat {
 public:
  Heartbeat() = default;
  Heartbeat(Heartbeat&&) noexcept = default;
  Heartbeat& operator=(Heartbeat&& other) noexcept;
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // False when the thread could not be started; the lock then goes unrefreshed.
  bool running() const { return thread_.joinable(); }

 private:
  friend class ProcessLock;
  void stop();
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

// A held lock; destroying it removes the file when the file still names this owner.
class ProcessLock {
 public:
  static Result<ProcessLock> acquire(const fs::path& base_dir, std::string_view name,
                                     std::chrono::milliseconds timeout, Clock& clock = system_clock());

  ProcessLock(ProcessLock&& other) noexcept;
  ProcessLock& operator=(ProcessLock&& other) noexcept;
  ~ProcessLock();
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;

  // Refreshes "heartbeatMs" every interval (counted in 25 ms sleeps). Destroy the
  // heartbeat before the lock.
  Heartbeat start_heartbeat_every(std::chrono::milliseconds interval) const;

  const fs::path& path() const { return path_; }
  const LockOwner& owner() const { return owner_; }

 private:
  ProcessLock(fs::path path, LockOwner owner) : path_(std::move(path)), owner_(owner) {}
  void release();

  fs::path path_;
  LockOwner owner_;
  bool released_ = false;
};

// locks/{name}.lock under the base directory; the name enters unchanged.
fs::path lock_path(const fs::path& base_dir, std::string_view name);

// Rewrites the heartbeat when the file still names this owner (pid and acquiredAtMs);
// every failure is ignored.
void refresh_owner(const fs::path& path, const LockOwner& owner, Clock& clock = system_clock());

// The record in the file, or none when it cannot be read or parsed.
std::optional<LockOwner> read_owner(const fs::path& path);
// Replaces the file's content through the sibling "{name}.tmp-{pid}".
Status write_owner(const fs::path& path, const LockOwner& owner);

}  // namespace pelk::process_lock
