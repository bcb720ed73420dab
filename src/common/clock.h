// Wall-clock milliseconds for stored records, a monotonic clock for durations, and sleeps;
// behind one interface so that tests can drive time.
#pragma once

#include <chrono>
#include <cstdint>

namespace pelk {

class Clock {
 public:
  using Mono = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  // Whole milliseconds since the UNIX epoch; 0 when the clock reads earlier.
  virtual uint64_t now_ms() = 0;
  virtual Mono monotonic() = 0;
  virtual void sleep_for(std::chrono::milliseconds d) = 0;
};

// The real clocks.
Clock& system_clock();

// Milliseconds since the epoch from the real wall clock; 0 before the epoch.
uint64_t unix_now_ms();

// Milliseconds elapsed between two monotonic instants, never negative.
uint64_t elapsed_ms(Clock::Mono from, Clock::Mono to);

}  // namespace pelk
