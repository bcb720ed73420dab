/*
 * Runs at start-up and puts right what earlier processes left under the runtime root.
 * reconcile_after_launch keeps a fixed order: the pending update activation yields the operation
 * id to spare, the sweep closes abandoned telemetry records except that one, a launch record is
 * written, and an unfinished browser preparation is started again. The sweep takes the time, its
 * own pid and the process probe as arguments, so its rules can be tried without a real clock or
 * real processes.
 */
#include "bootstrap/reconcile.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "bootstrap/browser_preparation.h"
#include "bootstrap/launch_instant.h"
#include "bootstrap/runtime_root.h"
#include "browser_readiness/browser_readiness.h"
#include "common/clock.h"
#include "desktop_update/activation.h"
#include "install_telemetry/phase_timer.h"

namespace pelk::bootstrap {
namespace {

// now - at as a signed difference; saturates instead of overflowing on absurd "atMs".
int64_t age_ms(uint64_t now_ms, int64_t at_ms) {
  // The clamp keeps now between 0 and INT64_MAX, so the cast cannot turn a huge unsigned time into
  // a negative one.
  const int64_t now = now_ms > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                          ? std::numeric_limits<int64_t>::max()
                          : static_cast<int64_t>(now_ms);
  int64_t age = 0;
  // With now at 1'800'000'000'000 and at_ms at INT64_MIN the difference does not fit, and the age
  // becomes INT64_MAX: very old, not wrapped round to a negative value.
  if (__builtin_sub_overflow(now, at_ms, &age))
    return at_ms < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return age;
}

bool stale(const install_telemetry::PhaseRecord& record, int64_t age, pid_t own_pid,
           const ProcessProbe& running) {
  if (record.pid == static_cast<uint32_t>(own_pid)) return true;  // an earlier process with our id
  const auto pid = static_cast<int32_t>(record.pid);
  // This must precede the probe: kill with 0 or a negative id addresses more than one process. A
  // stored 0x80000000 becomes -2147483648 here.
  if (pid <= 0) return true;
  if (!running(pid)) return true;
  return age > kStaleRecordAgeMs;
}

}  // namespace

bool process_running(int32_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

size_t close_stale_records(install_telemetry::InstallMetrics& metrics,
                           const std::optional<std::string>& spared_operation_id, uint64_t now_ms,
                           pid_t own_pid, const ProcessProbe& running) {
  size_t closed = 0;
  for (auto& record : metrics.records) {
    if (record.outcome != install_telemetry::PhaseOutcome::InProgress) continue;
    if (spared_operation_id && record.operation_id == *spared_operation_id) continue;
    const int64_t age = age_ms(now_ms, record.at_ms);
    if (!stale(record, age, own_pid, running)) continue;
    record.outcome = install_telemetry::PhaseOutcome::Interrupted;
    // A start later than now gives a negative age, which would become a huge number in the
    // unsigned field.
    record.duration_ms = age > 0 ? static_cast<uint64_t>(age) : 0;
    ++closed;
  }
  return closed;
}

std::optional<std::string> unfinished_browser_preparation(const std::filesystem::path& root) {
  auto installed = installed_version(root);
  if (!installed) return std::nullopt;
  if (browser_readiness::effective_state(root, *installed).state != browser_readiness::BrowserState::Preparing)
    return std::nullopt;
  // The effective state alone does not tell whether there is a download to resume, so the stored
  // record is read too.
  const auto stored = browser_readiness::read(root);
  if (!stored || !stored->artifact) return std::nullopt;
  return installed;
}

void reconcile_after_launch(AppHandle& app) { reconcile_after_launch(app, LAUNCHED_AT); }

void reconcile_after_launch(AppHandle& app, LaunchInstant& launched_at) {
  // Comes before every early return, so the instant is noted even without a runtime root.
  launched_at.set_once(system_clock().monotonic());

  auto root = runtime_root();
  if (!root) return;
  struct stat meta {};
  // An empty root is the working directory.
  const char* root_text = root->empty() ? "." : root->c_str();
  if (::stat(root_text, &meta) != 0) return;  // no runtime root: nothing to tidy

  // A pending desktop-update activation is settled or counted first; the one still pending
  // afterwards keeps its record open across the sweep.
  const std::optional<std::string> spared =
      desktop_update::reconcile_pending_activation(*root, app.package_version());

  // Sweep records that earlier processes left open. Its failures are counted by the file
  // update itself.
  (void)install_telemetry::update_file(*root, [&](install_telemetry::InstallMetrics& metrics) {
    close_stale_records(metrics, spared, unix_now_ms(), ::getpid(), process_running);
  });

  const auto installed = installed_version(*root);
  {
    auto timer = install_telemetry::PhaseTimer::start(*root, "app-launch", installed.value_or("unknown"), channel());
    timer.settle(install_telemetry::PhaseOutcome::Ok);
  }

  if (auto version = unfinished_browser_preparation(*root))
    spawn_browser_preparation(app, *root, *version, channel());
}

}  // namespace pelk::bootstrap
