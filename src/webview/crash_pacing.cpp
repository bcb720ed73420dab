#include "webview/crash_pacing.h"

#include <algorithm>

namespace pelk::webview {

// The first death reloads at once: one crash is usually just that. Later ones in the same
// run wait 1, 2, 4 ... s, so that a page that kills its process on every load, or a
// process killed again and again from outside, does not keep the machine busy starting
// processes; WebKit also aborts the whole program when a process dies while it is still
// being started, so fewer starts in a hurry are fewer chances of that.
CrashPacing::Decision CrashPacing::on_death(Instant now, bool showing_site) {
  if (last_ && now - *last_ >= kWindow) run_ = 0;
  last_ = now;
  ++run_;
  while (!site_deaths_.empty() && now - site_deaths_.front() >= kWindow) site_deaths_.pop_front();
  if (showing_site) site_deaths_.push_back(now);

  Decision d;
  d.deaths = static_cast<unsigned>(site_deaths_.size());
  if (run_ > 1) {
    const unsigned doublings = std::min(run_ - 2, 16u);
    d.wait = std::min<Millis>(Millis(1000LL << doublings), kLongestWait);
  }
  d.give_up = showing_site && d.deaths >= kDeathsBeforeGivingUp;
  return d;
}

}  // namespace pelk::webview
