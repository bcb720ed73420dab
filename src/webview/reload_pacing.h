// How the window paces showing a page again after losing it, to a death of its web process
// or to a load refused after WebKit had let the page go: when to load it again, and when to
// stop loading a site that keeps being lost. Time is given, so tests can drive it.
#pragma once

#include <chrono>
#include <deque>
#include <optional>

namespace pelk::webview {

class ReloadPacing {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Millis = std::chrono::milliseconds;

  // Losses this close to each other count as one run; a run makes each reload wait longer.
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::chrono::seconds kLongestWait{16};
  // A site lost this often within kWindow is not loaded again. Losses of our own page pace
  // the reloads but do not count against a site.
  static constexpr unsigned kLossesBeforeGivingUp = 3;

  struct Decision {
    Millis wait{0};        // before the page is loaded again
    bool give_up = false;  // show the window's own page instead of the site
    unsigned losses = 0;   // of a site, within kWindow, this one included
  };

  // One loss, of a page that was a site (or our own page when not).
  Decision on_loss(Instant now, bool site);

 private:
  std::deque<Instant> site_losses_;  // the last kWindow's, oldest first
  std::optional<Instant> last_;      // the last loss of any page
  unsigned run_ = 0;                 // losses, each within kWindow of the one before
};

}  // namespace pelk::webview
