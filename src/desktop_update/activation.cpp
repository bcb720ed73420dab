#include "desktop_update/activation.h"

#include "common/atomic_file.h"
#include "desktop_update/update_state.h"
#include "install_telemetry/phase_timer.h"

namespace pelk::desktop_update {
namespace fs = std::filesystem;
using install_telemetry::PhaseOutcome;

std::string activation_json(const PendingActivation& a) {
  json::OJson out = json::OJson::object();
  out["operationId"] = a.operation_id;
  out["expectedVersion"] = a.expected_version;
  out["launchesSeen"] = a.launches_seen;
  return json::dump_compact(out);
}

Result<PendingActivation> parse_activation(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return parsed.error();
  PELK_TRY(json::require_object(*parsed, "update activation"));
  auto id = json::req_string(*parsed, "operationId");
  if (!id) return id.error();
  auto version = json::req_string(*parsed, "expectedVersion");
  if (!version) return version.error();
  uint32_t seen = 0;
  if (parsed->contains("launchesSeen")) {
    auto n = json::req_u32(*parsed, "launchesSeen");
    if (!n) return n.error();
    seen = *n;
  }
  return PendingActivation{*id, *version, seen};
}

fs::path activation_file(const fs::path& root) { return root / "update-activation.json"; }

std::optional<PendingActivation> read_pending_activation(const fs::path& root) {
  auto text = files::read_file(activation_file(root));
  if (!text) return std::nullopt;
  auto parsed = parse_activation(*text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

Status write_pending_activation(const fs::path& root, const PendingActivation& activation) {
  const fs::path target = activation_file(root);
  return files::atomic_write(target, activation_json(activation),
                             {.temp_path = root / "update-activation.json.tmp", .durable = true});
}

void begin_activation(const fs::path& root, std::string_view version, std::string_view channel) {
  auto timer = install_telemetry::PhaseTimer::start(root, "update-activate", version, channel);
  Status written = write_pending_activation(root, {timer.operation_id(), std::string(version), 0});
  if (!written) {
    // No activation will wait for the next launch, so the record is closed now.
    install_telemetry::PhaseTimer::finish(std::move(timer), PhaseOutcome::Interrupted);
    return;
  }
  // The record must outlive this process "in_progress"; the next launches settle it.
  timer.disarm();
}

std::optional<PhaseOutcome> settle_activation(const fs::path& root, std::string_view operation_id,
                                              PhaseOutcome outcome, Clock& clock) {
  bool found = false;
  Status created = files::ensure_directories(root);
  Status stored = !created ? created : install_telemetry::update_file(
      root,
      [&](install_telemetry::InstallMetrics& m) {
        const uint64_t now = clock.now_ms();
        for (auto& r : m.records) {
          if (r.operation_id != operation_id) continue;
          found = true;
          if (r.outcome == PhaseOutcome::InProgress) {
            r.outcome = outcome;
            // Saturating: a stored "atMs" may be anything, and the duration is never negative.
            const int64_t now_signed = now > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(now);
            int64_t elapsed = 0;
            if (__builtin_sub_overflow(now_signed, r.at_ms, &elapsed)) elapsed = r.at_ms < 0 ? INT64_MAX : 0;
            r.duration_ms = elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
          }
          break;
        }
      },
      clock);
  std::error_code ec;
  fs::remove(activation_file(root), ec);
  if (found && stored) return outcome;
  return std::nullopt;
}

std::optional<std::string> reconcile_pending_activation(const fs::path& root, std::string_view running_version) {
  if (auto pending = read_pending_activation(root)) {
    if (pending->expected_version != running_version) {
      (void)settle_activation(root, pending->operation_id, PhaseOutcome::Failed);
    } else if (pending->launches_seen > 0) {
      (void)settle_activation(root, pending->operation_id, PhaseOutcome::Interrupted);
    } else {
      PendingActivation counted = *pending;
      counted.launches_seen = 1;
      (void)write_pending_activation(root, counted);
    }
  }
  if (auto still = read_pending_activation(root)) return still->operation_id;
  return std::nullopt;
}

}  // namespace pelk::desktop_update

namespace pelk::desktop_update {

bool confirm_activation_at_first_window(AppHandle& app, const fs::path& root) {
  auto pending = read_pending_activation(root);
  if (!pending) return false;
  if (settle_activation(root, pending->operation_id, PhaseOutcome::Ok) != PhaseOutcome::Ok) return false;
  DesktopUpdateState updated;
  updated.phase = DesktopUpdatePhase::Updated;
  updated.available_version = pending->expected_version;
  return publish(app, updated).ok();
}

}  // namespace pelk::desktop_update
