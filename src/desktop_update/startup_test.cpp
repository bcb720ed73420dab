#include "desktop_update/startup.h"

#include <atomic>
#include <thread>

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


std::vector<std::string> environment_entries() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// Threads that read the environment without pause, as the rest of the program does at any
// time: getenv (the HTTPS client's certificate paths, the runtime root) and whole copies
// of environ (every child's environment).
class EnvironmentReaders {
 public:
  explicit EnvironmentReaders(int count) {
    for (int i = 0; i < count; ++i)
      threads_.emplace_back([this] {
        while (!stop_.load()) {
          size_t bytes = 0;
          for (const std::string& entry : environment_entries()) bytes += entry.size();
          if (std::getenv("SSL_CERT_DIR")) saw_certificate_dir_.store(true);
          if (bytes > 0) passes_.fetch_add(1);
        }
      });
    while (passes_.load() < static_cast<uint64_t>(count)) std::this_thread::yield();
  }
  ~EnvironmentReaders() { stop(); }
  void stop() {
    stop_.store(true);
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  bool saw_certificate_dir() const { return saw_certificate_dir_.load(); }

 private:
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> saw_certificate_dir_{false};
  std::atomic<uint64_t> passes_{0};
};

// The updater only reads the environment: the first check of the process, run by the
// start as it is at launch, leaves it exactly as it was while other threads read it. (A
// check that set the certificate variables moved and freed the environment under them.)
// The variables themselves are settled before any thread starts (UpdateHttp tests).
TEST_F(StartupTest, TheFirstCheckLeavesTheEnvironmentToItsReaders) {
  // SSL_CERT_DIR unset as on a desktop that sets neither; SSL_CERT_FILE still names the
  // test CA, so the check reaches the endpoint and completes.
  pelk::testing::ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
  rig.serve_status(204);
  const std::vector<std::string> before = environment_entries();
  EnvironmentReaders readers(4);
  start(rig.app);
  rig.app.join_tasks();
  readers.stop();

  EXPECT_EQ(phases(rig.published()), (std::vector<P>{P::Checking, P::UpToDate}));
  EXPECT_EQ(environment_entries(), before);
  EXPECT_FALSE(readers.saw_certificate_dir());
}

}  // namespace
}  // namespace pelk::desktop_update
