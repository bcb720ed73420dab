/*
 * Runs the update check and the update install, turning each step into a state change published
 * through modify. Both obtain the updater, ask it for a newer version and end in the up-to-date
 * state when there is none. The install also holds a gate against a second install, hands chunk
 * and completion callbacks to the updater, and times download and installation separately. Its
 * restart comes last, once the relaunch state has been stored.
 */
#include "desktop_update/update_operations.h"

#include <limits>

#include "bootstrap/runtime_root.h"
#include "desktop_update/activation.h"
#include "desktop_update/timer_slot.h"
#include "desktop_update/updater.h"

namespace pelk::desktop_update {
namespace {

using P = DesktopUpdatePhase;

// Nothing newer: the offer and the schedule are over; byte counts stay.
void set_up_to_date(DesktopUpdateState& s) {
  s.phase = P::UpToDate;
  s.available_version.reset();
  s.scheduled_for_next_launch = false;
  s.error_code.reset();
}

// Caps at the largest value instead of wrapping. It compares b with the room left above a, since a
// + b could already have wrapped: with a = max - 3 and b = 5 the room is 3, so max is returned.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

Result<DesktopUpdateState> desktop_update_check(AppHandle& app) {
  auto checking = modify(app, [](DesktopUpdateState& s) {
    s.phase = P::Checking;
    s.error_code.reset();
  });
  if (!checking) return checking.error();

  auto updater = obtain_updater(app);
  if (!updater) {
    // Leave no "checking" behind: the check is over.
    (void)failed(app, kCheckFailed);
    return updater.error();
  }
  auto found = (*updater)->check();
  if (!found) return failed(app, kCheckFailed);
  if (!*found) return modify(app, set_up_to_date);
  const std::string version = (*found)->version;
  return modify(app, [&](DesktopUpdateState& s) {
    // A schedule made earlier outlives the check, so the phase follows the flag instead of falling
    // back to plain "available".
    s.phase = s.scheduled_for_next_launch ? P::Scheduled : P::Available;
    s.available_version = version;
    s.error_code.reset();
  });
}

Result<DesktopUpdateState> desktop_update_install(AppHandle& app) {
  InstallGate::Hold gate(install_gate());
  if (!gate.held()) return make_error(kInstallRunning);

  auto updater = obtain_updater(app);
  if (!updater) return updater.error();
  auto found = (*updater)->check();
  if (!found) return make_error(kUpdateCheckFailed);
  if (!*found) return modify(app, set_up_to_date);
  const AvailableUpdate update = **found;

  auto downloading = modify(app, [&](DesktopUpdateState& s) {
    s.phase = P::Downloading;
    s.available_version = update.version;
    s.downloaded_bytes = 0;
    s.total_bytes.reset();
    s.error_code.reset();
  });
  if (!downloading) return downloading.error();

  // Without a runtime root the update still installs, untimed and without an activation.
  auto root = bootstrap::runtime_root();
  const std::string channel = bootstrap::channel();
  // Declared ahead of the callbacks, which capture both by reference and start, feed or finish
  // them while the updater runs.
  TimerSlot download_timer, install_timer;
  if (root) download_timer.start(*root, "update-download", update.version, channel);

  // The running total lives in the state, which was reset to 0 above: chunks of 400 and 600 bytes
  // publish 400, then 1000, and the timer is given the same sums.
  auto on_chunk = [&](uint64_t length, std::optional<uint64_t> announced) {
    uint64_t downloaded = 0;
    (void)modify(app, [&](DesktopUpdateState& s) {
      s.phase = P::Downloading;
      s.downloaded_bytes = saturating_add(s.downloaded_bytes, length);
      s.total_bytes = announced;
      downloaded = s.downloaded_bytes;
    });
    download_timer.set_bytes(downloaded);
  };
  auto on_finish = [&] {
    // The download counts as successful from here on, so a package refused afterwards is charged
    // to the install timer.
    download_timer.finish(true);
    if (root) install_timer.start(*root, "update-install", update.version, channel);
    (void)modify(app, [](DesktopUpdateState& s) { s.phase = P::Installing; });
  };

  Status installed = (*updater)->download_and_install_in_gate(update, on_chunk, on_finish);
  if (!installed) {
    download_timer.finish(false);  // held only when the download itself failed
    install_timer.finish(false);
    return failed(app, kInstallFailed);
  }
  install_timer.finish(true);

  auto pending = modify(app, [&](DesktopUpdateState& s) {
    s.phase = P::RelaunchPending;
    s.available_version = update.version;
    s.scheduled_for_next_launch = false;
    s.error_code.reset();
  });
  // Returning here skips both the activation and the restart, so neither happens without a stored
  // relaunch state.
  if (!pending) return pending.error();
  if (root) begin_activation(*root, update.version, channel);
  Status restarted = app.restart();
  if (!restarted) return restarted.error().context("restart into the installed update");
  return pending;
}

}  // namespace pelk::desktop_update
