#include "desktop_update/startup.h"

#include "bootstrap/runtime_root.h"
#include "desktop_update/activation.h"
#include "desktop_update/update_http.h"
#include "desktop_update/update_operations.h"
#include "desktop_update/updater.h"

namespace pelk::desktop_update {

void run_scheduled_install(AppHandle& app) {
  auto installed = desktop_update_install(app);
  if (installed) return;  // "up_to_date", or "failed" with "install_failed"
  if (installed.error().text == kInstallRunning) {
    // Another install of this process is under way; it reports for itself.
    install_gate().wait_idle();
    return;
  }
  (void)failed(app, kScheduledInstallFailed);
}

void start(AppHandle& app) {
  DesktopUpdateState stored = read_state();
  if (auto* coordinator = app.state<DesktopUpdateCoordinator>()) coordinator->set(stored);

  // Set here, on the main thread before any task runs, rather than racing other threads'
  // reads of the environment from inside the first check.
  ensure_certificate_environment();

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
  if (install_gate().busy()) {
    // The install started at start-up may not have published its first phase yet; wait
    // for it rather than start a second one.
    install_gate().wait_idle();
    return;
  }
  DesktopUpdateState s = current(app);
  if (!s.scheduled_for_next_launch) return;
  if (s.phase == DesktopUpdatePhase::Downloading || s.phase == DesktopUpdatePhase::Installing ||
      s.phase == DesktopUpdatePhase::RelaunchPending)
    return;
  run_scheduled_install(app);
}

}  // namespace pelk::desktop_update
