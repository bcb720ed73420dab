// The staged activation: an installed desktop update only counts once the new version has
// shown a usable window. Just before the update restart, begin_activation() opens the
// telemetry record "update-activate" (left "in_progress" across the restart) and writes
// update-activation.json naming that record and the expected version. Later launches settle
// it: "ok" at the first usable window of that version, "failed" when another version
// starts, "interrupted" when a second launch of it passes without a usable window.
// Settling always deletes the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/app_handle.h"
#include "common/json.h"
#include "common/clock.h"
#include "common/result.h"
#include "install_telemetry/install_metrics.h"

namespace pelk::desktop_update {

struct PendingActivation {
  std::string operation_id;
  std::string expected_version;
  uint32_t launches_seen = 0;

  bool operator==(const PendingActivation&) const = default;
};

std::string activation_json(const PendingActivation& activation);  // compact
Result<PendingActivation> parse_activation(std::string_view text);

// update-activation.json directly in the runtime root.
std::filesystem::path activation_file(const std::filesystem::path& root);

// None when missing, unreadable or malformed.
std::optional<PendingActivation> read_pending_activation(const std::filesystem::path& root);
// Through the sibling "update-activation.json.tmp", renamed over the file.
Status write_pending_activation(const std::filesystem::path& root, const PendingActivation& activation);

// Opens the "update-activate" record and writes the activation; when the write fails, the
// record is closed "interrupted" at once. Reports nothing: the restart happens anyway.
void begin_activation(const std::filesystem::path& root, std::string_view version, std::string_view channel);

// Gives the record its outcome under the lock "install-metrics" (5 s) and deletes the
// activation file whatever happened. Answers the outcome only when the record was found and
// the telemetry file was stored.
std::optional<install_telemetry::PhaseOutcome> settle_activation(const std::filesystem::path& root,
                                                                 std::string_view operation_id,
                                                                 install_telemetry::PhaseOutcome outcome,
                                                                 Clock& clock = system_clock());

// The launch reconciliation's step: settles "failed" for another version, "interrupted"
// for a second launch of the expected one, or counts the first launch. Answers the
// operationId to spare from the sweep of stale records, when an activation is still
// pending afterwards.
std::optional<std::string> reconcile_pending_activation(const std::filesystem::path& root,
                                                        std::string_view running_version);

// The first usable window: settles a pending activation "ok" and, when its record was found
// and stored, publishes "updated" with the activated version. Answers whether it published.
bool confirm_activation_at_first_window(AppHandle& app, const std::filesystem::path& root);

}  // namespace pelk::desktop_update
