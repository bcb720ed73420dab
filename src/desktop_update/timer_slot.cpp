#include "desktop_update/timer_slot.h"

#include <optional>

#include "install_telemetry/phase_timer.h"

namespace pelk::desktop_update {

using install_telemetry::PhaseOutcome;
using install_telemetry::PhaseTimer;

struct TimerSlot::Impl {
  std::optional<PhaseTimer> timer;
};

TimerSlot::TimerSlot() : impl_(std::make_unique<Impl>()) {}
// A timer still held is destroyed with the slot and records "interrupted" itself.
TimerSlot::~TimerSlot() = default;

void TimerSlot::start(const std::filesystem::path& root, std::string_view phase, std::string_view version,
                      std::string_view channel) {
  // Started outside the mutex: the start waits for the telemetry lock.
  PhaseTimer timer = PhaseTimer::start(root, phase, version, channel);
  std::lock_guard<std::mutex> lock(mu_);
  impl_->timer.emplace(std::move(timer));
}

void TimerSlot::set_bytes(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  if (impl_->timer) impl_->timer->set_bytes(bytes);
}

void TimerSlot::finish(bool ok) {
  std::optional<PhaseTimer> taken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    taken.swap(impl_->timer);
  }
  if (taken) PhaseTimer::finish(std::move(*taken), ok ? PhaseOutcome::Ok : PhaseOutcome::Failed);
}

bool TimerSlot::holds() {
  std::lock_guard<std::mutex> lock(mu_);
  return impl_->timer.has_value();
}

}  // namespace pelk::desktop_update
