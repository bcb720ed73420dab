#include "desktop_update/startup.h"

#include "bootstrap/runtime_root.h"
#include "desktop_update/activation.h"
#include "desktop_update/update_operations.h"
#include "desktop_update/updater.h"

namespace pelk::desktop_update {

void run_scheduled_install(AppHandle& app) {
  auto installed = desktop_update_install(app);
  if (installed) return;  // "up_to_date", or "failed" with "install_failed"
  // Another install of this process is under way; it reports for itself.
  if (installed.error().text == kInstallRunning) return;
  (void)failed(app, kScheduledInstallFailed);
}

void start(AppHandle& app) {
  DesktopUpdateState stored = read_state();
  if (auto* coordinator = app.state<DesktopUpdateCoordinator>()) coordinator->set(stored);

  AppHandle* handle = &app;  // the application handle lives for the whole process
  if (stored.scheduled_for_next_launch) {
    app.spawn_async([handle] { run_scheduled_install(*handle); });
    return;
  }
  auto root = bootstrap::runtime_root();
  if (root && read_pending_activation(*root)) return;
  app.spawn_async([handle] { (void)desktop_update_check(*handle); });
}

void prepare_before_runtime_launch(AppHandle& app) {
  // An install of this process is under way, perhaps still in its check before it publishes
  // "downloading": the services start now rather than wait on a download of unknown length.
  if (install_gate().busy()) return;
  DesktopUpdateState s = current(app);
  if (!s.scheduled_for_next_launch) return;
  if (s.phase == DesktopUpdatePhase::Downloading || s.phase == DesktopUpdatePhase::Installing ||
      s.phase == DesktopUpdatePhase::RelaunchPending)
    return;
  run_scheduled_install(app);
}

}  // namespace pelk::desktop_update
