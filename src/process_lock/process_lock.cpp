#include "process_lock/process_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "common/atomic_file.h"
#include "common/json.h"
#include "common/unique_fd.h"

namespace pelk::process_lock {
namespace {

constexpr int64_t kStaleAfterMs = 30'000;
constexpr std::chrono::milliseconds kPoll{25};

enum class Verdict { Held, Stale };

// now - then, saturated instead of wrapping for absurd stored times.
int64_t age_ms(int64_t now, int64_t then) {
  int64_t age;
  if (__builtin_sub_overflow(now, then, &age))
    return then < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return age;
}

Verdict judge_owner(const LockOwner& owner, int64_t now_ms) {
  if (age_ms(now_ms, owner.heartbeat_ms) >= kStaleAfterMs) return Verdict::Stale;
  if (owner.pid == static_cast<uint32_t>(::getpid())) return Verdict::Held;
  // Zero, and ids that read as negative 32-bit values, would make kill(2) signal a
  // process group or every process; such a record is taken over without any signal.
  if (static_cast<int32_t>(owner.pid) <= 0) return Verdict::Stale;
  if (::kill(static_cast<pid_t>(owner.pid), 0) == 0) return Verdict::Held;
  // It exists but belongs to someone else: still alive.
  if (errno == EPERM) return Verdict::Held;
  return Verdict::Stale;
}

// A file without a readable record: a holder between its exclusive creation and its
// first write, or one that died there. Only an old file is taken over.
Verdict judge_file_age(const fs::path& path, int64_t now_ms) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Verdict::Held;
  const __int128 now_ns = static_cast<__int128>(now_ms) * 1'000'000;
  const __int128 mtime_ns = static_cast<__int128>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  __int128 elapsed = now_ns - mtime_ns;
  if (elapsed < 0) elapsed = 0;
  return elapsed > static_cast<__int128>(kStaleAfterMs) * 1'000'000 ? Verdict::Stale : Verdict::Held;
}

Verdict judge(const fs::path& path, int64_t now_ms) {
  if (auto owner = read_owner(path)) return judge_owner(*owner, now_ms);
  return judge_file_age(path, now_ms);
}

void refresh_loop(fs::path path, LockOwner owner, std::chrono::milliseconds interval,
                  std::shared_ptr<std::atomic<bool>> stop) {
  try {
    while (!stop->load()) {
      // The interval is a sum of short sleeps so that a stop is noticed within one.
      std::chrono::milliseconds slept{0};
      do {
        if (stop->load()) return;
        std::this_thread::sleep_for(kPoll);
        slept += kPoll;
      } while (slept < interval);
      if (stop->load()) return;
      refresh_owner(path, owner);
    }
  } catch (...) {
    // Nothing leaves this thread; the lock merely stops being refreshed.
  }
}

}  // namespace

bool operator==(const LockOwner& a, const LockOwner& b) {
  return a.pid == b.pid && a.acquired_at_ms == b.acquired_at_ms && a.heartbeat_ms == b.heartbeat_ms;
}

fs::path lock_path(const fs::path& base_dir, std::string_view name) {
  return base_dir / "locks" / (std::string(name) + ".lock");
}

std::optional<LockOwner> read_owner(const fs::path& path) {
  auto text = files::read_file(path);
  if (!text) return std::nullopt;
  auto doc = json::parse_strict(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto pid = json::req_u32(*doc, "pid");
  auto acquired = json::req_i64(*doc, "acquiredAtMs");
  auto heartbeat = json::req_i64(*doc, "heartbeatMs");
  if (!pid || !acquired || !heartbeat) return std::nullopt;
  return LockOwner{*pid, *acquired, *heartbeat};
}

Status write_owner(const fs::path& path, const LockOwner& owner) {
  std::string bytes;
  try {
    json::OJson record = json::OJson::object();
    record["pid"] = owner.pid;
    record["acquiredAtMs"] = owner.acquired_at_ms;
    record["heartbeatMs"] = owner.heartbeat_ms;
    bytes = json::dump_compact(record);
  } catch (const std::exception& e) {
    return make_error(std::string("serialize lock owner: ") + e.what());
  }
  // The sibling "{name}.tmp-{pid}" and a rename: readers never see half a record.
  return files::atomic_write(path, bytes);
}

void refresh_owner(const fs::path& path, const LockOwner& owner, Clock& clock) {
  auto current = read_owner(path);
  if (!current || current->pid != owner.pid || current->acquired_at_ms != owner.acquired_at_ms) return;
  LockOwner fresh = owner;
  fresh.heartbeat_ms = static_cast<int64_t>(clock.now_ms());
  (void)write_owner(path, fresh);
}

Result<ProcessLock> ProcessLock::acquire(const fs::path& base_dir, std::string_view name,
                                         std::chrono::milliseconds timeout, Clock& clock) {
  const fs::path path = lock_path(base_dir, name);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return os_error(ec.value());

  // The deadline is on the wall clock, like the heartbeats it is compared with.
  // Saturated, so that an unbounded time-out cannot wrap into the past.
  int64_t deadline;
  if (__builtin_add_overflow(static_cast<int64_t>(clock.now_ms()), static_cast<int64_t>(timeout.count()), &deadline))
    deadline = timeout.count() < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  for (;;) {
    files::UniqueFd created(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (created.valid()) {
      created.reset();
      LockOwner owner;
      owner.pid = static_cast<uint32_t>(::getpid());
      owner.acquired_at_ms = static_cast<int64_t>(clock.now_ms());
      owner.heartbeat_ms = static_cast<int64_t>(clock.now_ms());
      Status written = write_owner(path, owner);
      if (!written) {
        // An empty file would count as held for 30 s by every waiter (a full disk made
        // each telemetry write wait 5 s); nobody else can have written it yet.
        ::unlink(path.c_str());
        return written.error();
      }
      return ProcessLock(path, owner);
    }
    if (errno != EEXIST) return os_error(errno);

    if (judge(path, static_cast<int64_t>(clock.now_ms())) == Verdict::Stale) {
      // Retry at once after a removal. A stale file that cannot be removed is waited on
      // like a held one, so the deadline still ends the wait.
      if (::unlink(path.c_str()) == 0 || errno == ENOENT) continue;
    }
    if (static_cast<int64_t>(clock.now_ms()) < deadline) {
      clock.sleep_for(kPoll);
      continue;
    }
    return make_error(ErrorKind::TimedOut, "another process is still preparing `" + std::string(name) + "`");
  }
}

ProcessLock::ProcessLock(ProcessLock&& other) noexcept
    : path_(std::move(other.path_)), owner_(other.owner_), released_(other.released_) {
  other.released_ = true;
}

ProcessLock& ProcessLock::operator=(ProcessLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    owner_ = other.owner_;
    released_ = other.released_;
    other.released_ = true;
  }
  return *this;
}

ProcessLock::~ProcessLock() { release(); }

void ProcessLock::release() {
  if (released_) return;
  released_ = true;
  // Only our own file: a waiter may have taken it over after judging us stale.
  auto current = read_owner(path_);
  if (current && current->pid == owner_.pid && current->acquired_at_ms == owner_.acquired_at_ms)
    ::unlink(path_.c_str());
}

Heartbeat ProcessLock::start_heartbeat_every(std::chrono::milliseconds interval) const {
  Heartbeat beat;
  beat.stop_ = std::make_shared<std::atomic<bool>>(false);
  try {
    beat.thread_ = std::thread(refresh_loop, path_, owner_, interval, beat.stop_);
  } catch (...) {
    // No thread: the handle stays inert and the lock simply ages.
  }
  return beat;
}

Heartbeat& Heartbeat::operator=(Heartbeat&& other) noexcept {
  if (this != &other) {
    stop();
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Heartbeat::~Heartbeat() { stop(); }

void Heartbeat::stop() {
  if (stop_) stop_->store(true);
  if (thread_.joinable()) {
    try {
      thread_.join();
    } catch (...) {
    }
  }
}

}  // namespace pelk::process_lock
