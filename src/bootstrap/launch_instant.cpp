/*
 * The mutex makes test and store one step, so among racing callers the first instant stored stays.
 */
#include "bootstrap/launch_instant.h"

namespace pelk::bootstrap {

LaunchInstant LAUNCHED_AT;

bool LaunchInstant::set_once(Clock::Mono at) {
  std::lock_guard<std::mutex> lock(mu_);
  if (at_) return false;
  at_ = at;
  return true;
}

std::optional<Clock::Mono> LaunchInstant::get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return at_;
}

}  // namespace pelk::bootstrap
