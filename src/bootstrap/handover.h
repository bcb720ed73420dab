// The end of the setup stage: the window `main` is handed over to the local server
// (bootstrap_open_pelk), and the workspace's page reports its first usable window
// (bootstrap_mark_window_ready), which is timed from the launch and confirms a desktop
// update whose activation is still pending. Both run on the main thread.
#pragma once

#include <atomic>
#include <string_view>

#include "bootstrap/launch_instant.h"
#include "common/app_handle.h"
#include "common/clock.h"
#include "common/result.h"

namespace pelk::bootstrap {

inline constexpr std::string_view kLocalServerUrl = "http://127.0.0.1:3000";
inline constexpr int kWorkspaceMinWidth = 860;
inline constexpr int kWorkspaceMinHeight = 600;
inline constexpr int kWorkspaceWidth = 1440;
inline constexpr int kWorkspaceHeight = 940;

// Decorations on, resizable, 860 x 600 minimum, 1440 x 940, centred, then navigated to the
// local server. Answers once the navigation is asked for; a failing step stops the rest.
Status bootstrap_open_pelk(AppHandle& app);

// Taken by the first effective bootstrap_mark_window_ready; never cleared.
inline std::atomic<bool> MARKED_WINDOW_READY{false};

// Only the first call after the launch instant was noted has an effect. Fails only when the
// runtime root cannot be found.
Status bootstrap_mark_window_ready(AppHandle& app);

// The same, over given process values and clock (tests use their own).
Status mark_window_ready(AppHandle& app, const LaunchInstant& launched_at, std::atomic<bool>& marked, Clock& clock);

}  // namespace pelk::bootstrap
