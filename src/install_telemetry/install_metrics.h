// install-metrics.json under the runtime root: timed phase records shared by every
// instance of the program. The file changes only through update_file, a read-modify-write
// under the lock "install-metrics"; it keeps the newest 200 records.
//
// RECORDING_FAILURES counts this process's recordings that were lost. update_file itself
// adds one when the lock is not had within 5 s and one when the file cannot be written
// or moved into place; a timer adds more (see phase_timer.h). Whenever a process writes
// the file, "recordingFailures" becomes the larger of the stored value and its counter.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"

namespace pelk::install_telemetry {

namespace fs = std::filesystem;

enum class PhaseOutcome { InProgress, Ok, Failed, Interrupted };

// "in_progress", "ok", "failed", "interrupted".
std::string_view outcome_text(PhaseOutcome outcome);
std::optional<PhaseOutcome> outcome_from_text(std::string_view text);

struct PhaseRecord {
  std::string operation_id;
  uint32_t pid = 0;
  std::string phase;
  PhaseOutcome outcome = PhaseOutcome::InProgress;
  uint64_t duration_ms = 0;
  std::optional<uint64_t> bytes;
  uint32_t attempts = 1;
  int64_t at_ms = 0;
  std::string version;
  std::string channel;
  std::string platform = "linux";
  std::string arch = "x64";
};

struct InstallMetrics {
  uint32_t schema = 1;
  std::vector<PhaseRecord> records;  // oldest first
  uint64_t dropped_records = 0;
  uint64_t recording_failures = 0;
};

inline constexpr size_t kMaxRecords = 200;
inline constexpr std::string_view kLockName = "install-metrics";
inline constexpr std::chrono::milliseconds kLockWait{5000};

// This process's count of lost recordings; only grows.
extern std::atomic<uint64_t> RECORDING_FAILURES;

fs::path metrics_path(const fs::path& runtime_root);

// Keys in the file's order; "bytes" left out when absent.
json::OJson to_json(const PhaseRecord& record);
json::OJson to_json(const InstallMetrics& metrics);
// The file's bytes: two-space indentation, no trailing line break.
std::string serialize(const InstallMetrics& metrics);

// Strict reading of the file's content: "schema" 1 and "records" required, counters
// default to 0, every record key but "bytes" required, unknown keys ignored.
Result<InstallMetrics> parse(std::string_view text);
// The file, or the empty metrics when it is missing, unreadable or not schema 1. No lock.
InstallMetrics read(const fs::path& runtime_root);

// The one way the file changes: under the lock (5 s), read it, apply the change, keep the
// newest 200 records and replace the file through "install-metrics.tmp-{pid}". Answers
// whether the change was stored; lock and write failures are counted here.
Status update_file(const fs::path& runtime_root, const std::function<void(InstallMetrics&)>& change,
                   Clock& clock = system_clock());

}  // namespace pelk::install_telemetry
