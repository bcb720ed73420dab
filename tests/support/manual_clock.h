// A clock that tests drive: the wall clock stands still until set or advanced, and a
// sleep advances both clocks by its length at once, so waits end without real time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "common/clock.h"

namespace pelk::testing {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(uint64_t now_ms = 1'700'000'000'000) : now_ms_(now_ms) {}

  uint64_t now_ms() override { return now_ms_.load(); }
  Mono monotonic() override { return Mono{} + std::chrono::milliseconds(mono_ms_.load()); }
  void sleep_for(std::chrono::milliseconds d) override {
    sleeps_.fetch_add(1);
    advance(d);
  }

  void set_now_ms(uint64_t ms) { now_ms_.store(ms); }
  void advance(std::chrono::milliseconds d) {
    now_ms_.fetch_add(static_cast<uint64_t>(d.count()));
    mono_ms_.fetch_add(static_cast<uint64_t>(d.count()));
  }
  uint64_t sleeps() const { return sleeps_.load(); }

 private:
  std::atomic<uint64_t> now_ms_;
  std::atomic<uint64_t> mono_ms_{1'000'000};
  std::atomic<uint64_t> sleeps_{0};
};

}  // namespace pelk::testing
