#include "desktop_update/startup.h"

#include <gtest/gtest.h>

#include "desktop_update/activation.h"
#include "desktop_update/update_operations.h"
#include "desktop_update/update_test_support.h"
#include "support/scoped_env.h"

namespace pelk::desktop_update {
namespace {

using namespace desktop_update::testing;
using P = DesktopUpdatePhase;

std::vector<P> phases(const std::vector<DesktopUpdateState>& states) {
  std::vector<P> out;
  for (auto& s : states) out.push_back(s.phase);
  return out;
}

class StartupTest : public ::testing::Test {
 protected:
  void store(const DesktopUpdateState& s) {
    spill(rig.root() / "update" / "desktop-state.json", json::dump_pretty(to_json(s)));
  }
  UpdateRig rig;
};

// The endpoint says "nothing newer", so what ran shows in the phases: an install publishes
// "up_to_date" straight away, a check publishes "checking" first.
TEST_F(StartupTest, StartRunsTheScheduledInstallOrOneCheck) {
  struct Case {
    const char* name;
    bool scheduled;
    bool activation_pending;
    std::vector<P> want;
  };
  const Case cases[] = {
      {"scheduled, activation pending", true, true, {P::UpToDate}},
      {"scheduled", true, false, {P::UpToDate}},
      {"activation pending", false, true, {}},
      {"nothing pending", false, false, {P::Checking, P::UpToDate}},
  };
  rig.serve_status(204);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pelk::testing::RecordingApp app;
    app.updater_plugin = rig.updater.get();
    app.manage<DesktopUpdateCoordinator>();
    std::filesystem::remove(activation_file(rig.root()));
    if (c.activation_pending) {
      ASSERT_TRUE(write_pending_activation(rig.root(), {"op", "1.0.9", 1}));
    }
    // A process that ended in the middle of a download left "downloading".
    DesktopUpdateState stored{P::Downloading, "1.0.9", c.scheduled, 10, 20};
    store(stored);
    start(app);
    EXPECT_EQ(current(app).scheduled_for_next_launch, c.scheduled);
    app.join_tasks();
    std::vector<DesktopUpdateState> published;
    for (auto& e : app.events()) published.push_back(state_from_json(json::Json::parse(e.payload.dump())).value());
    EXPECT_EQ(phases(published), c.want);
    if (c.want.empty()) {
      EXPECT_EQ(current(app), stored);
    }
  }
}

TEST_F(StartupTest, BeforeLaunchTheScheduledInstallRunsUnlessOneIsUnderWay) {
  const std::string deb = build_deb(rig.tmp.path(), "1.0.9");
  struct Case {
    const char* name;
    DesktopUpdateState before;
    int endpoint_status;  // 0: serve a 1.0.9 release whose package answers 503
    std::optional<DesktopUpdateState> after;  // none: untouched
  };
  const Case cases[] = {
      {"not scheduled", {P::Available, "1.0.9", false}, 204, std::nullopt},
      {"already downloading", {P::Downloading, "1.0.9", true, 5}, 204, std::nullopt},
      {"already installing", {P::Installing, "1.0.9", true, 5}, 204, std::nullopt},
      {"waiting for its restart", {P::RelaunchPending, "1.0.9", true, 5}, 204, std::nullopt},
      {"nothing newer", {P::Failed, "1.0.9", true, 5, 6, "install_failed"}, 204,
       DesktopUpdateState{P::UpToDate, std::nullopt, false, 5, 6}},
      {"check rejected", {P::Scheduled, "1.0.9", true}, 500,
       DesktopUpdateState{P::Failed, "1.0.9", true, 0, std::nullopt, "scheduled_install_failed"}},
      {"download failed", {P::Scheduled, "1.0.9", true}, 0,
       DesktopUpdateState{P::Failed, "1.0.9", true, 0, std::nullopt, "install_failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.endpoint_status) {
      rig.serve_status(c.endpoint_status);
    } else {
      rig.serve("1.0.9", deb);
      rig.server.set_routes({{"/latest.json", {{"file", "latest.json"}}}, {"/pkg.deb", {{"status", 503}}}});
    }
    rig.set_state(c.before);
    size_t before = rig.app.events().size();
    prepare_before_runtime_launch(rig.app);
    if (!c.after) {
      EXPECT_EQ(rig.app.events().size(), before);
      EXPECT_EQ(current(rig.app), c.before);
      continue;
    }
    EXPECT_EQ(current(rig.app), *c.after);
    EXPECT_EQ(rig.app.restarts, 0);
  }
}


// The certificate variables belong to the updater's first check: a start that runs no check
// (an activation is pending) leaves the environment as it found it, and the local services
// started afterwards inherit neither.
TEST_F(StartupTest, CertificateVariablesAreSetByTheFirstCheckOnly) {
  ASSERT_TRUE(write_pending_activation(rig.root(), {"op", "1.0.9", 1}));
  pelk::testing::ScopedEnv file("SSL_CERT_FILE", std::nullopt), dir("SSL_CERT_DIR", std::nullopt);
  start(rig.app);
  rig.app.join_tasks();
  EXPECT_EQ(std::getenv("SSL_CERT_FILE"), nullptr);
  EXPECT_EQ(std::getenv("SSL_CERT_DIR"), nullptr);

  (void)desktop_update_check(rig.app);
  ASSERT_NE(std::getenv("SSL_CERT_FILE"), nullptr);
  EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), "/etc/ssl/certs/ca-certificates.crt");
  ASSERT_NE(std::getenv("SSL_CERT_DIR"), nullptr);
  EXPECT_STREQ(std::getenv("SSL_CERT_DIR"), "/etc/ssl/certs");
}

}  // namespace
}  // namespace pelk::desktop_update
