// The command table. Each entry names a command, how it runs and its body; a body takes its
// arguments from the call first, so a bad argument is answered before anything happens.
//   synchronous: on the main thread, inside the handler;
//   asynchronous: a task on the async run time, which answers when the body finishes;
//   blocking: a task on the blocking pool (installs and downloads block for minutes).
#include "lib/commands.h"

#include <string>
#include <string_view>

#include "common/async_runtime.h"
#include "common/stderr_line.h"
#include "bootstrap/browser_preparation.h"
#include "bootstrap/handover.h"
#include "bootstrap/install.h"
#include "bootstrap/install_metrics.h"
#include "bootstrap/repair.h"
#include "bootstrap/status.h"
#include "desktop_update/update_operations.h"
#include "desktop_update/update_state.h"
#include "install_telemetry/install_metrics.h"
#include "lib/open_external.h"
#include "lib/runtime_launch.h"
#include "webview/plugin.h"

namespace pelk_desktop_lib {
namespace {

using pelk::Result;
using pelk::json::OJson;
using pelk::webview::Invoke;

enum class Way { kSynchronous, kAsynchronous, kBlocking };

using Body = Result<OJson> (*)(const Invoke&);

struct Command {
  std::string_view name;
  Way way;
  Body body;
  // The body writes its own line when it fails (the repair's "Pelk runtime repair
  // failed: ..."); the handler then writes none, so each failure is one line.
  bool reports_own_failure = false;
};

// A body that answers nothing answers null.
Result<OJson> null_or(const pelk::Status& status) {
  if (!status.ok()) return status.error();
  return OJson(nullptr);
}

Result<OJson> update_state(const Result<pelk::desktop_update::DesktopUpdateState>& state) {
  if (!state.ok()) return state.error();
  return pelk::desktop_update::to_json(*state);
}

Result<OJson> install_metrics() {
  auto metrics = pelk::bootstrap::bootstrap_install_metrics();
  if (!metrics.ok()) return metrics.error();
  return pelk::install_telemetry::to_json(*metrics);
}

Result<OJson> open_external(const Invoke& call) {
  auto url = call.string_arg("url");
  if (!url.ok()) return url.error();
  return null_or(open_external_secure_url(*url, pelk::webview::open_in_default_browser));
}

Result<OJson> schedule_next_launch(const Invoke& call) {
  auto scheduled = call.bool_arg("scheduled");
  if (!scheduled.ok()) return scheduled.error();
  return update_state(pelk::desktop_update::desktop_update_schedule_next_launch(call.app(), *scheduled));
}

constexpr Command kCommands[] = {
    {"bootstrap_status", Way::kSynchronous, [](const Invoke&) { return pelk::bootstrap::bootstrap_status(); }},
    {"bootstrap_browser_status", Way::kSynchronous, [](const Invoke&) { return pelk::bootstrap::bootstrap_browser_status(); }},
    {"bootstrap_install_metrics", Way::kSynchronous, [](const Invoke&) { return install_metrics(); }},
    {"bootstrap_install", Way::kBlocking, [](const Invoke& c) { return pelk::bootstrap::bootstrap_install(c.app()); }},
    {"bootstrap_repair", Way::kBlocking, [](const Invoke& c) { return pelk::bootstrap::bootstrap_repair(c.app()); }, true},
    {"bootstrap_prepare_browsers", Way::kBlocking, [](const Invoke& c) { return pelk::bootstrap::bootstrap_prepare_browsers(c.app()); }},
    {"runtime_launch", Way::kAsynchronous, [](const Invoke& c) { return null_or(runtime_launch(c.app())); }},
    {"bootstrap_open_pelk", Way::kSynchronous, [](const Invoke& c) { return null_or(pelk::bootstrap::bootstrap_open_pelk(c.app())); }},
    {"bootstrap_mark_window_ready", Way::kSynchronous, [](const Invoke& c) { return null_or(pelk::bootstrap::bootstrap_mark_window_ready(c.app())); }},
    {"open_external_secure_url", Way::kSynchronous, open_external},
    {"desktop_update_status", Way::kSynchronous, [](const Invoke& c) { return update_state(pelk::desktop_update::desktop_update_status(c.app())); }},
    {"desktop_update_schedule_next_launch", Way::kSynchronous, schedule_next_launch},
    {"desktop_update_check", Way::kAsynchronous, [](const Invoke& c) { return update_state(pelk::desktop_update::desktop_update_check(c.app())); }},
    {"desktop_update_install", Way::kAsynchronous, [](const Invoke& c) { return update_state(pelk::desktop_update::desktop_update_install(c.app())); }},
};

// The page shows only its own generic line, so a failure's text would otherwise be lost:
// standard error (a desktop session's journal) gets one line per failed command.
void run_guarded(const Invoke& call, const Command& command) {
  bool body_returned = false;
  std::function<Result<OJson>()> run = [&] {
    Result<OJson> result = command.body(call);
    body_returned = true;
    return result;
  };
  Result<OJson> result = pelk::AsyncRuntime::guarded(run);
  // A body that threw wrote nothing of its own.
  const bool reported = body_returned && command.reports_own_failure;
  if (!result.ok() && !reported)
    pelk::write_stderr_line("pelk: " + std::string(call.command()) + " failed: " + result.error().text);
  call.answer(std::move(result));
}

}  // namespace

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const auto& c : kCommands) names.push_back(c.name);
  return names;
}

bool dispatch_command(const Invoke& call) {
  const Command* command = nullptr;
  for (const auto& c : kCommands)
    if (c.name == call.command()) command = &c;  // whole name, byte for byte
  if (!command) return false;

  switch (command->way) {
    case Way::kSynchronous:
      run_guarded(call, *command);
      break;
    case Way::kAsynchronous:
      call.app().spawn_async([call, command] { run_guarded(call, *command); });
      break;
    case Way::kBlocking:
      // A body that throws is answered with the run time's description of the failure.
      call.app().spawn_blocking([call, command] { run_guarded(call, *command); });
      break;
  }
  return true;
}

}  // namespace pelk_desktop_lib
