// A telemetry timer shared between the install and its download callbacks: a mutex over an
// optional phase timer, held only to set, take or replace it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

namespace pelk::desktop_update {

class TimerSlot {
 public:
  TimerSlot();
  ~TimerSlot();  // a timer still held records "interrupted"
  TimerSlot(const TimerSlot&) = delete;
  TimerSlot& operator=(const TimerSlot&) = delete;

  void start(const std::filesystem::path& root, std::string_view phase, std::string_view version,
             std::string_view channel);
  void set_bytes(uint64_t bytes);
  // Takes the timer out, if any, and settles it "ok" or "failed".
  void finish(bool ok);
  bool holds();

 private:
  struct Impl;
  std::mutex mu_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelk::desktop_update
