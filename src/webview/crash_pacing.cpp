#include "webview/crash_pacing.h"

#include <algorithm>

namespace pelk::webview {

// The first death reloads at once: one crash is usually just that. Later ones in the same
// run wait 1, 2, 4 ... s, so that a page that kills its process on every load, or a
// process killed again and again from outside, does not keep the machine busy starting
// processes; WebKit also aborts the whole program when a process dies while it is still
// being started, so fewer starts in a hurry are fewer chances of that.
CrashPacing::Decision CrashPacing::on_death(Instant now, bool showing_site) {
  if (!deaths_.empty() && now - deaths_.back() >= kWindow) run_ = 0;
  while (!deaths_.empty() && now - deaths_.front() >= kWindow) deaths_.pop_front();
  deaths_.push_back(now);
  ++run_;

  Decision d;
  d.deaths = static_cast<unsigned>(deaths_.size());
  if (run_ > 1) {
    const unsigned doublings = std::min(run_ - 2, 16u);
    d.wait = std::min<Millis>(Millis(1000LL << doublings), kLongestWait);
  }
  d.give_up = showing_site && d.deaths >= kDeathsBeforeGivingUp;
  return d;
}

}  // namespace pelk::webview
