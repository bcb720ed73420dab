/*
 * Drives ReloadPacing with made-up times, so no test waits. Each table is a sequence of losses
 * with the wait and the decision expected after each.
 */
#include "webview/reload_pacing.h"

#include <gtest/gtest.h>

namespace pelk::webview {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// One row: when a loss happens and whether it hit a site, then the expected answer. Rows go in
// time order, since the pacing measures from earlier losses.
struct Loss {
  double at_s;  // seconds after the first
  bool site;
  long long wait_ms;
  bool give_up;
};

void check(const char* name, std::initializer_list<Loss> losses) {
  SCOPED_TRACE(name);
  // Fresh for each table, so runs and counts carry over between rows but not between tables.
  ReloadPacing pacing;
  const ReloadPacing::Instant t0{};
  int i = 0;
  for (const auto& d : losses) {
    SCOPED_TRACE(i++);
    auto got = pacing.on_loss(t0 + milliseconds(static_cast<long long>(d.at_s * 1000)), d.site);
    EXPECT_EQ(got.wait.count(), d.wait_ms);
    EXPECT_EQ(got.give_up, d.give_up);
  }
}

TEST(ReloadPacing, TheFirstLossReloadsAtOnceAndLaterOnesWaitLonger) {
  // Each loss comes just after the previous wait has ended. The third is the site's third within a
  // minute, hence the give-up; the seventh would wait 32 s but is capped at 16.
  check("a storm on a site, then on the window's own page",
        {{0, true, 0, false},
         {0.1, true, 1000, false},
         {1.2, true, 2000, true},
         {3.3, false, 4000, false},
         {7.4, false, 8000, false},
         {15.5, false, 16000, false},
         {31.6, false, 16000, false},
         {47.7, false, 16000, false}});
  check("a page that kills its process on every load, slowly",
        {{0, true, 0, false}, {20, true, 1000, false}, {50, true, 2000, true}});
}

TEST(ReloadPacing, AMinuteWithoutALossStartsAfresh) {
  // A gap of exactly 60 s already ends the run.
  check("deaths far apart are each the first",
        {{0, true, 0, false}, {60, true, 0, false}, {120, true, 0, false}, {180, true, 0, false}});
  // The loss at 89.9 s is 59.9 s after the one before, so the run goes on and waits 2 s. The loss
  // at 0 s has aged out, leaving two and no give-up.
  check("a run ends a minute after its last death",
        {{0, true, 0, false}, {30, true, 1000, false}, {89.9, true, 2000, false}, {150, true, 0, false},
         {151, true, 1000, false}});
}

// At 100 s only the losses at 50 and 100 count; at 101 s there are three.
TEST(ReloadPacing, OnlyTheLastMinutesLossesCountTowardsGivingUp) {
  // Three deaths in a run, but the first of them more than a minute before the third.
  check("a slow run", {{0, true, 0, false}, {50, true, 1000, false}, {100, true, 2000, false},
                       {101, true, 4000, true}});
}

TEST(ReloadPacing, OnlyLossesOfASiteCountAgainstIt) {
  check("the window's own page dies twice, then the site once",
        {{0, false, 0, false}, {1, false, 1000, false}, {10, true, 2000, false}});
  // Our own page's loss lengthens the wait to 4 s by the fourth row, yet the give-up there rests
  // on the site's losses at 0, 2 and 5 s.
  check("the site dies twice around a death of our own page",
        {{0, true, 0, false}, {1, false, 1000, false}, {2, true, 2000, false}, {5, true, 4000, true}});
}

}  // namespace
}  // namespace pelk::webview
