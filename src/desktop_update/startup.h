// When the desktop update runs without a page asking: at start-up (the install the user
// scheduled, or else one check unless an activation is pending) and before the local
// services start (the scheduled install, awaited). There is no periodic check.
#pragma once

#include "common/app_handle.h"

namespace pelk::desktop_update {

// Called once by the setup hook on the main thread, after the launch reconciliation.
// Loads the stored state and starts the scheduled install or a check as a detached task.
void start(AppHandle& app);

// Run by runtime_launch before it starts the local services. A scheduled install runs
// first and is awaited; while one is already under way in this process (downloading,
// installing, waiting for its restart, or still in its check) nothing runs and nothing is
// awaited. Never fails: a rejected install is recorded as "scheduled_install_failed" and the
// launch goes on (unless the install restarted the application).
void prepare_before_runtime_launch(AppHandle& app);

// The scheduled install itself, as both entry points run it.
void run_scheduled_install(AppHandle& app);

}  // namespace pelk::desktop_update
