// The two update operations behind the commands desktop_update_check and
// desktop_update_install, also run by the start-up scheduling. Each reports every step
// through the update state.
//
// Check: "checking", then "up_to_date", "available" ("scheduled" while the user asked to
// install at the next launch) or "failed" with "check_failed".
// Install: nothing until its own check answers; then "up_to_date", or "downloading" once
// and again per chunk, "installing" once the download is complete, then
// "relaunch_pending", the staged activation and the restart; or "failed" with
// "install_failed" when the download, the signature or the installation fails.
#pragma once

#include "common/app_handle.h"
#include "common/result.h"
#include "desktop_update/update_state.h"

namespace pelk::desktop_update {

inline constexpr const char* kCheckFailed = "check_failed";
inline constexpr const char* kInstallFailed = "install_failed";
inline constexpr const char* kScheduledInstallFailed = "scheduled_install_failed";
inline constexpr const char* kUpdateCheckFailed = "update_check_failed";

Result<DesktopUpdateState> desktop_update_check(AppHandle& app);

// Rejects with kInstallRunning when another install of this process is under way.
// After a successful installation it restarts the application and, where restart returns
// (tests), answers the "relaunch_pending" state.
Result<DesktopUpdateState> desktop_update_install(AppHandle& app);

}  // namespace pelk::desktop_update
