// The launch instant: a process-wide, set-once monotonic instant. The launch
// reconciliation sets it first thing; the first usable window is timed from it, and a
// report of that window before it is set has no effect.
#pragma once

#include <mutex>
#include <optional>

#include "common/clock.h"

namespace pelk::bootstrap {

class LaunchInstant {
 public:
  // Stores the instant unless one is stored already; answers whether this call stored it.
  bool set_once(Clock::Mono at);
  std::optional<Clock::Mono> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<Clock::Mono> at_;
};

extern LaunchInstant LAUNCHED_AT;

}  // namespace pelk::bootstrap
