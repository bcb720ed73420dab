#include "webview/reload_pacing.h"

#include <algorithm>

namespace pelk::webview {

// The first loss reloads at once: one crash or refusal is usually just that. Later ones in
// the same run wait 1, 2, 4 ... s, so that a page that kills its process or gets itself
// refused on every load, or a process killed again and again from outside, does not keep the
// machine busy loading; WebKit also aborts the whole program when a process dies while it is
// still being started, so fewer starts in a hurry are fewer chances of that.
ReloadPacing::Decision ReloadPacing::on_loss(Instant now, bool site) {
  if (last_ && now - *last_ >= kWindow) run_ = 0;
  last_ = now;
  ++run_;
  while (!site_losses_.empty() && now - site_losses_.front() >= kWindow) site_losses_.pop_front();
  if (site) site_losses_.push_back(now);

  Decision d;
  d.losses = static_cast<unsigned>(site_losses_.size());
  if (run_ > 1) {
    const unsigned doublings = std::min(run_ - 2, 16u);
    d.wait = std::min<Millis>(Millis(1000LL << doublings), kLongestWait);
  }
  d.give_up = site && d.losses >= kLossesBeforeGivingUp;
  return d;
}

}  // namespace pelk::webview
