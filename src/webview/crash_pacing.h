// How the window answers the deaths of its page's web process: when to load a page again,
// and when to stop loading a site that keeps dying. Time is given, so tests can drive it.
#pragma once

#include <chrono>
#include <deque>
#include <optional>

namespace pelk::webview {

class CrashPacing {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Millis = std::chrono::milliseconds;

  // Deaths this close to each other count as one run; a run makes each reload wait longer.
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::chrono::seconds kLongestWait{16};
  // Sites whose processes died this often within kWindow are not loaded again. Deaths of
  // processes that showed our own page pace the reloads but do not count against a site.
  static constexpr unsigned kDeathsBeforeGivingUp = 3;

  struct Decision {
    Millis wait{0};        // before the page is loaded again
    bool give_up = false;  // show the window's own page instead of the site
    unsigned deaths = 0;   // of processes that showed a site, within kWindow, this one included
  };

  // One death, of a process that showed a site (or our own page when not).
  Decision on_death(Instant now, bool showing_site);

 private:
  std::deque<Instant> site_deaths_;  // the last kWindow's, oldest first
  std::optional<Instant> last_;      // the last death of any process
  unsigned run_ = 0;                 // deaths, each within kWindow of the one before
};

}  // namespace pelk::webview
