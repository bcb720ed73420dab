/*
 * Times a phase through two separate updates of the metrics file, with no lock held and no pointer
 * into the records kept in between. The timer carries only the record's id, which settle() looks
 * up again under whatever the file holds by then. The settled_ flag decides who may still write: a
 * move passes that duty to the new object, and the destructor and move assignment use it to close
 * an open record as interrupted.
 */
#include "install_telemetry/phase_timer.h"

#include <unistd.h>

#include "common/uuid.h"

namespace pelk::install_telemetry {

PhaseTimer::PhaseTimer(fs::path root, std::string operation_id, Clock& clock)
    : root_(std::move(root)), operation_id_(std::move(operation_id)), clock_(&clock) {}

PhaseTimer PhaseTimer::start(const fs::path& runtime_root, std::string_view phase, std::string_view version,
                             std::string_view channel, Clock& clock) {
  PhaseRecord record;
  record.operation_id = uuid_v4();
  record.pid = static_cast<uint32_t>(::getpid());
  record.phase = std::string(phase);
  record.at_ms = static_cast<int64_t>(clock.now_ms());
  record.version = std::string(version);
  record.channel = std::string(channel);

  PhaseTimer timer(runtime_root, record.operation_id, clock);
  Status stored = update_file(runtime_root, [&](InstallMetrics& m) { m.records.push_back(record); }, clock);
  if (!stored) RECORDING_FAILURES.fetch_add(1);
  // The phase is timed from here, so the wait for the file is not part of it.
  timer.started_ = clock.monotonic();
  return timer;
}

void PhaseTimer::finish(PhaseTimer timer, PhaseOutcome outcome) { timer.settle(outcome); }

PhaseTimer::PhaseTimer(PhaseTimer&& other) noexcept
    : root_(std::move(other.root_)),
      operation_id_(std::move(other.operation_id_)),
      clock_(other.clock_),
      started_(other.started_),
      duration_(other.duration_),
      bytes_(other.bytes_),
      attempts_(other.attempts_),
      settled_(other.settled_) {
  // The source is still destroyed later; left unsettled, it would write "interrupted" for a phase
  // that is still running.
  other.settled_ = true;
}

PhaseTimer& PhaseTimer::operator=(PhaseTimer&& other) noexcept {
  if (this != &other) {
    // This must come before operation_id_ is overwritten, or the old phase's record could no
    // longer be found and closed.
    if (!settled_) settle(PhaseOutcome::Interrupted);
    root_ = std::move(other.root_);
    operation_id_ = std::move(other.operation_id_);
    clock_ = other.clock_;
    started_ = other.started_;
    duration_ = other.duration_;
    bytes_ = other.bytes_;
    attempts_ = other.attempts_;
    settled_ = other.settled_;
    other.settled_ = true;
  }
  return *this;
}

PhaseTimer::~PhaseTimer() {
  if (settled_) return;
  // Destructors are noexcept by default, so an exception leaving this one would end the process.
  try {
    settle(PhaseOutcome::Interrupted);
  } catch (...) {
  }
}

void PhaseTimer::settle(PhaseOutcome outcome) {
  if (settled_) return;
  // Settled first: a failure below is not retried when the timer is destroyed.
  settled_ = true;
  // An explicit duration wins over the clock. A negative one becomes 0: cast directly, -5 ms would
  // turn into a huge unsigned number.
  const uint64_t duration_ms = duration_ ? static_cast<uint64_t>(std::max<int64_t>(0, duration_->count()))
                                         : elapsed_ms(started_, clock_->monotonic());
  bool found = false;
  Status stored = update_file(
      root_,
      [&](InstallMetrics& m) {
        for (auto& r : m.records) {
          if (r.operation_id != operation_id_) continue;
          r.outcome = outcome;
          r.duration_ms = duration_ms;
          r.bytes = bytes_;
          r.attempts = attempts_;
          found = true;
          return;
        }
        ++m.dropped_records;
      },
      *clock_);
  if (!stored || !found) RECORDING_FAILURES.fetch_add(1);
}

}  // namespace pelk::install_telemetry
