// The guard of one timed phase. Starting it appends an "in_progress" record to
// install-metrics.json; settling it writes the outcome, duration, bytes and attempts into
// that record, found by its "operationId"; a timer destroyed unsettled records
// "interrupted". Nothing here reports an error to the timed work: a lost recording only
// raises RECORDING_FAILURES (start: +1 more when its update failed; settle: +1 more when
// its update failed or its record was gone, the latter also "droppedRecords" + 1).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"
#include "install_telemetry/install_metrics.h"

namespace pelk::install_telemetry {

class PhaseTimer {
 public:
  // Never fails. The clock must outlive the timer.
  static PhaseTimer start(const fs::path& runtime_root, std::string_view phase, std::string_view version,
                          std::string_view channel, Clock& clock = system_clock());

  // Settle and consume the timer; finish_result settles "ok" for a success, "failed" for
  // an error.
  static void finish(PhaseTimer timer, PhaseOutcome outcome);
  template <class T>
  static void finish_result(PhaseTimer timer, const Result<T>& result) {
    finish(std::move(timer), result.ok() ? PhaseOutcome::Ok : PhaseOutcome::Failed);
  }

  PhaseTimer(PhaseTimer&& other) noexcept;
  PhaseTimer& operator=(PhaseTimer&& other) noexcept;
  ~PhaseTimer();
  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;

  // Acts once; later calls do nothing.
  void settle(PhaseOutcome outcome);
  // Settled without writing: the record stays "in_progress" beyond this process.
  void disarm() { settled_ = true; }

  void set_bytes(std::optional<uint64_t> bytes) { bytes_ = bytes; }
  void set_attempts(uint32_t attempts) { attempts_ = attempts; }
  // Replaces the time measured on the timer's clock.
  void set_duration(std::chrono::milliseconds duration) { duration_ = duration; }

  const std::string& operation_id() const { return operation_id_; }
  bool settled() const { return settled_; }

 private:
  PhaseTimer(fs::path root, std::string operation_id, Clock& clock);

  fs::path root_;
  std::string operation_id_;
  Clock* clock_;
  Clock::Mono started_;
  std::optional<std::chrono::milliseconds> duration_;
  std::optional<uint64_t> bytes_;
  uint32_t attempts_ = 1;
  bool settled_ = false;
};

}  // namespace pelk::install_telemetry
