#include "bootstrap/handover.h"

#include <string>

#include "bootstrap/runtime_root.h"
#include "desktop_update/activation.h"
#include "install_telemetry/phase_timer.h"

namespace pelk::bootstrap {

Status bootstrap_open_pelk(AppHandle& app) {
  WindowControl* window = app.window("main");
  if (!window) return make_error("main window is not available");
  PELK_TRY(window->set_decorations(true));
  PELK_TRY(window->set_resizable(true));
  PELK_TRY(window->set_min_size(kWorkspaceMinWidth, kWorkspaceMinHeight));
  PELK_TRY(window->set_size(kWorkspaceWidth, kWorkspaceHeight));
  PELK_TRY(window->center());
  PELK_TRY(window->navigate(std::string(kLocalServerUrl)));
  return {};
}

Status mark_window_ready(AppHandle& app, const LaunchInstant& launched_at, std::atomic<bool>& marked, Clock& clock) {
  auto root = runtime_root();
  if (!root.ok()) return root.error();
  // Before the setup hook noted the launch there is nothing to time from; such a call must
  // not use up the first one.
  const auto launched = launched_at.get();
  if (!launched) return {};
  if (marked.exchange(true)) return {};

  const std::string version = installed_version(root.value()).value_or("unknown");
  auto timer = install_telemetry::PhaseTimer::start(root.value(), "first-usable-window", version, channel(), clock);
  // The record starts now, but its duration is the time since the launch.
  timer.set_duration(std::chrono::milliseconds(elapsed_ms(*launched, clock.monotonic())));
  install_telemetry::PhaseTimer::finish(std::move(timer), install_telemetry::PhaseOutcome::Ok);

  // A pending desktop update is confirmed by this first usable window.
  desktop_update::confirm_activation_at_first_window(app, root.value());
  return {};
}

Status bootstrap_mark_window_ready(AppHandle& app) {
  return mark_window_ready(app, LAUNCHED_AT, MARKED_WINDOW_READY, system_clock());
}

}  // namespace pelk::bootstrap
