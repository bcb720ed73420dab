// The launch reconciliation: run once by the setup hook, on the main thread, before the
// page's events are handled. It notes the launch instant, then tidies what earlier
// processes left under the runtime root: the pending desktop-update activation, telemetry
// records left "in_progress" by processes that are gone (or that are too old), one
// "app-launch" record, and a browser preparation that an earlier process left unfinished.
// Nothing it does is reported to the page; every failure is swallowed or counted.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "bootstrap/launch_instant.h"
#include "common/app_handle.h"
#include "install_telemetry/install_metrics.h"

namespace pelk::bootstrap {

// A record older than this is closed even when its process still runs: 6 hours.
inline constexpr int64_t kStaleRecordAgeMs = 21'600'000;

// Whether a process id names a running process, as a signal-0 probe sees it. A process
// that exists but may not be signalled (EPERM) counts as running.
using ProcessProbe = std::function<bool(int32_t pid)>;
bool process_running(int32_t pid);

// The sweep's rules, on metrics already read under the lock: closes as "interrupted" each
// "in_progress" record other than the spared one whose pid is our own, is not positive,
// names no running process, or whose start lies more than kStaleRecordAgeMs before now.
// Answers how many records it closed.
size_t close_stale_records(install_telemetry::InstallMetrics& metrics,
                           const std::optional<std::string>& spared_operation_id, uint64_t now_ms,
                           pid_t own_pid, const ProcessProbe& running);

// The installed version when its browser preparation was left unfinished: its effective
// readiness is "preparing" and the stored record holds a download, whatever version that
// record names. None otherwise.
std::optional<std::string> unfinished_browser_preparation(const std::filesystem::path& root);

// The whole reconciliation; it always returns normally. The launch instant goes into
// LAUNCHED_AT, or into the cell a test passes.
void reconcile_after_launch(AppHandle& app);
void reconcile_after_launch(AppHandle& app, LaunchInstant& launched_at);

}  // namespace pelk::bootstrap
