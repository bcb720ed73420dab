/*
 * Supplies the process's real clock, with wall time for timestamps and steady time for durations,
 * both cut to whole unsigned milliseconds.
 */
#include "common/clock.h"

#include <thread>

namespace pelk {
namespace {

class SystemClock final : public Clock {
 public:
  uint64_t now_ms() override { return unix_now_ms(); }
  Mono monotonic() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

uint64_t unix_now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

uint64_t elapsed_ms(Clock::Mono from, Clock::Mono to) {
  // Without this, a reversed pair would turn into a huge unsigned number. Fractions are dropped,
  // so 1.9 ms counts as 1.
  if (to <= from) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace pelk
