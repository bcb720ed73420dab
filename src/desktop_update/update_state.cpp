/*
 * Keeps the update state in step between the state file, the coordinator in memory and the events
 * sent to pages. modify and publish take the coordinator's publication mutex when there is a
 * coordinator, and both end in store_and_emit; the other operations that change the state are
 * built on modify. Reads go the other way: current copies the coordinator's value, or parses the
 * file when none is registered.
 */
#include "desktop_update/update_state.h"

#include <array>

#include "common/atomic_file.h"
#include "bootstrap/runtime_root.h"

namespace pelk::desktop_update {
namespace {

// Indexed by the enum's numeric value, so the order must match DesktopUpdatePhase: Scheduled is 3
// and entry 3 is "scheduled". These names are also what the state file holds, so after renaming
// one, files with the old name no longer parse.
constexpr std::array<std::string_view, 10> kPhaseNames = {
    "idle",     "checking",    "available",        "scheduled", "downloading",
    "installing", "relaunch_pending", "updated", "up_to_date", "failed",
};

json::OJson opt_text(const std::optional<std::string>& v) {
  return v ? json::OJson(*v) : json::OJson(nullptr);
}

// Stores, then replaces the held value, then emits. The caller holds the publication mutex.
Result<DesktopUpdateState> store_and_emit(AppHandle& app, DesktopUpdateCoordinator* coordinator,
                                          const DesktopUpdateState& state) {
  std::string bytes;
  // Serialising comes before the write, so an exception here leaves the old file as it was and
  // reaches the caller as an ordinary error.
  try {
    bytes = json::dump_pretty(to_json(state));
  } catch (const std::exception& e) {
    return make_error(std::string("serialize desktop update state: ") + e.what());
  }
  auto path = state_path();
  if (!path) return path.error();
  Status written = files::atomic_write(*path, bytes, {.mode = 0600, .durable = true});
  if (!written) return written.error();
  // Without a coordinator the file has already been written at this point, yet the caller gets an
  // error and no event goes out.
  if (!coordinator) return make_error("desktop update state lock poisoned");
  coordinator->set(state);
  app.emit(kStateEvent, to_json(state));
  return state;
}

}  // namespace

std::string_view phase_name(DesktopUpdatePhase phase) {
  return kPhaseNames[static_cast<size_t>(phase)];
}

std::optional<DesktopUpdatePhase> phase_from_name(std::string_view name) {
  for (size_t i = 0; i < kPhaseNames.size(); ++i)
    if (kPhaseNames[i] == name) return static_cast<DesktopUpdatePhase>(i);
  return std::nullopt;
}

json::OJson to_json(const DesktopUpdateState& s) {
  json::OJson out = json::OJson::object();
  out["phase"] = std::string(phase_name(s.phase));
  out["availableVersion"] = opt_text(s.available_version);
  out["scheduledForNextLaunch"] = s.scheduled_for_next_launch;
  out["downloadedBytes"] = s.downloaded_bytes;
  out["totalBytes"] = s.total_bytes ? json::OJson(*s.total_bytes) : json::OJson(nullptr);
  out["errorCode"] = opt_text(s.error_code);
  return out;
}

Result<DesktopUpdateState> state_from_json(const json::Json& value) {
  PELK_TRY(json::require_object(value, "desktop update state"));
  DesktopUpdateState s;
  // The contains() guards are for keys that may be missing but not null: "phase": null still
  // reaches req_string and fails the read. The version, total and error code go through the opt_
  // readers instead, since to_json writes null for them when they are empty.
  if (value.contains("phase")) {
    auto name = json::req_string(value, "phase");
    if (!name) return name.error();
    auto phase = phase_from_name(*name);
    if (!phase) return make_error(ErrorKind::InvalidData, "unknown desktop update phase `" + *name + "`");
    s.phase = *phase;
  }
  auto version = json::opt_string(value, "availableVersion");
  if (!version) return version.error();
  s.available_version = *version;
  if (value.contains("scheduledForNextLaunch")) {
    auto scheduled = json::req_bool(value, "scheduledForNextLaunch");
    if (!scheduled) return scheduled.error();
    s.scheduled_for_next_launch = *scheduled;
  }
  if (value.contains("downloadedBytes")) {
    auto bytes = json::req_u64(value, "downloadedBytes");
    if (!bytes) return bytes.error();
    s.downloaded_bytes = *bytes;
  }
  auto total = json::opt_u64(value, "totalBytes");
  if (!total) return total.error();
  s.total_bytes = *total;
  auto code = json::opt_string(value, "errorCode");
  if (!code) return code.error();
  s.error_code = *code;
  return s;
}

Result<DesktopUpdateState> parse_state(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return parsed.error();
  return state_from_json(*parsed);
}

Result<std::filesystem::path> state_path() {
  auto root = bootstrap::runtime_root();
  if (!root) return root.error();
  return bootstrap::desktop_state_path(*root);
}

DesktopUpdateState read_state() {
  auto path = state_path();
  if (!path) return {};
  auto text = files::read_file(*path);
  if (!text) return {};
  return parse_state(*text).value_or(DesktopUpdateState{});
}

// Replaces the whole state without looking at the held one. A caller that derives its state from
// current() should use modify, or a change made in between is lost.
Result<DesktopUpdateState> publish(AppHandle& app, const DesktopUpdateState& state) {
  auto* coordinator = app.state<DesktopUpdateCoordinator>();
  if (!coordinator) return store_and_emit(app, nullptr, state);
  std::lock_guard<std::mutex> lock(coordinator->publication_mutex());
  return store_and_emit(app, coordinator, state);
}

Result<DesktopUpdateState> modify(AppHandle& app,
                                  const std::function<void(DesktopUpdateState&)>& change) {
  auto* coordinator = app.state<DesktopUpdateCoordinator>();
  if (!coordinator) {
    DesktopUpdateState s = read_state();
    change(s);
    return store_and_emit(app, nullptr, s);
  }
  // std::mutex is not recursive, so change must not call modify or publish on the same app: it
  // would wait for a lock its own thread holds.
  std::lock_guard<std::mutex> lock(coordinator->publication_mutex());
  // A copy: if storing fails, the edit is dropped along with it and the held value stays.
  DesktopUpdateState s = coordinator->get();
  change(s);
  return store_and_emit(app, coordinator, s);
}

DesktopUpdateState current(AppHandle& app) {
  auto* coordinator = app.state<DesktopUpdateCoordinator>();
  return coordinator ? coordinator->get() : read_state();
}

Result<DesktopUpdateState> failed(AppHandle& app, std::string_view code) {
  // Version, schedule and byte counts are left alone, so an install that was scheduled stays
  // scheduled after a failure.
  return modify(app, [&](DesktopUpdateState& s) {
    s.phase = DesktopUpdatePhase::Failed;
    s.error_code = std::string(code);
  });
}

DesktopUpdateState desktop_update_status(AppHandle& app) { return current(app); }

Result<DesktopUpdateState> desktop_update_schedule_next_launch(AppHandle& app, bool scheduled) {
  return modify(app, [&](DesktopUpdateState& s) {
    // Taking the schedule back needs a phase to return to: "available" while a version such as
    // 1.0.9 is known, otherwise "idle". The earlier phase plays no part.
    if (scheduled)
      s.phase = DesktopUpdatePhase::Scheduled;
    else
      s.phase = s.available_version ? DesktopUpdatePhase::Available : DesktopUpdatePhase::Idle;
    s.scheduled_for_next_launch = scheduled;
    s.error_code.reset();
  });
}

}  // namespace pelk::desktop_update
