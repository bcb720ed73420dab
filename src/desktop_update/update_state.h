// The desktop self-update is one small record kept in three places: the managed
// DesktopUpdateCoordinator (what commands answer), desktop-state.json under
// <runtime root>/update (what survives a restart) and the event
// "pelk://desktop-update-state" (what pages see). Every change goes through publish(),
// which stores the file first, so a state that cannot be stored reaches neither memory
// nor pages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/app_handle.h"
#include "common/json.h"
#include "common/result.h"

namespace pelk::desktop_update {

inline constexpr std::string_view kStateEvent = "pelk://desktop-update-state";

enum class DesktopUpdatePhase {
  Idle,
  Checking,
  Available,
  Scheduled,
  Downloading,
  Installing,
  RelaunchPending,
  Updated,
  UpToDate,
  Failed,
};

std::string_view phase_name(DesktopUpdatePhase phase);
std::optional<DesktopUpdatePhase> phase_from_name(std::string_view name);

struct DesktopUpdateState {
  DesktopUpdatePhase phase = DesktopUpdatePhase::Idle;
  std::optional<std::string> available_version;
  bool scheduled_for_next_launch = false;
  uint64_t downloaded_bytes = 0;
  std::optional<uint64_t> total_bytes;
  std::optional<std::string> error_code;

  bool operator==(const DesktopUpdateState&) const = default;
};

// All six keys, in order, nulls included.
json::OJson to_json(const DesktopUpdateState& state);
// Missing keys take their defaults; a wrong type or an unknown phase fails the whole read.
Result<DesktopUpdateState> state_from_json(const json::Json& value);
Result<DesktopUpdateState> parse_state(std::string_view text);

// The managed state. Reading takes only the value's mutex, so a status answer never waits
// for a file write. Changes are serialised by a second mutex held across the whole
// read-change-store-emit step, so that two publishers (a download's chunks and a page's
// scheduling, say) cannot overwrite each other's change or emit events out of order.
class DesktopUpdateCoordinator {
 public:
  DesktopUpdateCoordinator() = default;
  explicit DesktopUpdateCoordinator(DesktopUpdateState initial) : value_(std::move(initial)) {}

  DesktopUpdateState get() const {
    std::lock_guard<std::mutex> lock(value_mu_);
    return value_;
  }
  void set(const DesktopUpdateState& state) {
    std::lock_guard<std::mutex> lock(value_mu_);
    value_ = state;
  }
  std::mutex& publication_mutex() { return publish_mu_; }

 private:
  mutable std::mutex value_mu_;
  std::mutex publish_mu_;
  DesktopUpdateState value_;
};

// <runtime root>/update/desktop-state.json, or the runtime root's error.
Result<std::filesystem::path> state_path();
// The stored state; the default state when it cannot be located, read or parsed.
DesktopUpdateState read_state();

// Stores the state (0600, atomic), then replaces the in-memory value, then emits the event.
// A state that cannot be stored answers the error text and changes nothing else.
Result<DesktopUpdateState> publish(AppHandle& app, const DesktopUpdateState& state);

// Reads the current value, applies the change and publishes the result as one step, under
// the coordinator's publication mutex.
Result<DesktopUpdateState> modify(AppHandle& app,
                                  const std::function<void(DesktopUpdateState&)>& change);

// A copy of the in-memory value (the stored state when no coordinator is registered).
DesktopUpdateState current(AppHandle& app);

// The current state with phase "failed" and the given code, published.
Result<DesktopUpdateState> failed(AppHandle& app, std::string_view code);

// Body of the command desktop_update_status.
DesktopUpdateState desktop_update_status(AppHandle& app);
// Body of the command desktop_update_schedule_next_launch.
Result<DesktopUpdateState> desktop_update_schedule_next_launch(AppHandle& app, bool scheduled);

}  // namespace pelk::desktop_update
