/*
 * Checks the handover of the main window and the single record of the first usable window. The
 * window tests run bootstrap_open_pelk against an app double and compare the ordered list of steps
 * the window noted. The readiness tests call mark_window_ready with their own launch instant, flag
 * and manual clock, so the process-wide values stay untouched, and read the outcome back from
 * files in a temporary runtime root. ScopedEnv has to set that root before the call, because the
 * code under test finds it through the environment.
 */
#include "bootstrap/handover.h"

#include <stdlib.h>

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "desktop_update/activation.h"
#include "desktop_update/update_state.h"
#include "common/json.h"
#include "support/manual_clock.h"
#include "support/recording_app.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pelk::bootstrap {
namespace {
namespace fs = std::filesystem;
using pelk::testing::ManualClock;
using pelk::testing::RecordingApp;
using pelk::testing::ScopedEnv;
using pelk::testing::TempDir;

// The window steps, one of which may fail with the framework's text.
class FailingWindow final : public WindowControl {
 public:
  explicit FailingWindow(std::string fail_at) : fail_at_(std::move(fail_at)) {}
  std::vector<std::string> ops;
  Status set_decorations(bool) override { return step("decorations"); }
  Status set_resizable(bool) override { return step("resizable"); }
  Status set_min_size(int, int) override { return step("min"); }
  Status set_size(int, int) override { return step("size"); }
  Status center() override { return step("center"); }
  Status navigate(const std::string&) override { return step("navigate"); }

 private:
  // Succeeding steps are noted in order, while the refused one returns its error before it is
  // noted. With fail_at "size", ops therefore ends at "min". A fail_at that matches no step lets
  // all of them succeed.
  Status step(const std::string& op) {
    if (op == fail_at_) return make_error("window refused " + op);
    ops.push_back(op);
    return {};
  }
  std::string fail_at_;
};

// App double whose one window can be told to refuse a step. Tasks for the main thread run inline,
// while spawned ones are dropped, so nothing outlives the test.
class FailingWindowApp final : public AppHandle {
 public:
  explicit FailingWindowApp(std::string fail_at) : window_(std::move(fail_at)) {}
  void emit(std::string_view, const json::OJson&) override {}
  WindowControl* window(std::string_view label) override { return label == "main" ? &window_ : nullptr; }
  void spawn_async(std::function<void()>) override {}
  void spawn_blocking(std::function<void()>) override {}
  void run_on_main(std::function<void()> task) override { task(); }
  Status restart() override { return {}; }
  Result<fs::path> home_dir() override { return fs::path("/nonexistent"); }
  std::string package_version() override { return "1.0.8"; }
  UpdaterPlugin* updater() override { return nullptr; }
  // Public so that a test can read the noted steps after the call.
  FailingWindow window_;

 protected:
  void* state_slot(std::type_index) override { return nullptr; }
};

// Reads the telemetry back from the file under the root. A file that is absent or does not parse
// gives an empty list, so a test that expects a record has to check the size before it indexes.
std::vector<json::Json> records(const fs::path& root) {
  auto text = files::read_file(root / "install-metrics.json");
  if (!text.ok()) return {};
  auto parsed = json::parse_strict(text.value());
  if (!parsed.ok()) return {};
  return parsed.value()["records"].get<std::vector<json::Json>>();
}

TEST(OpenPelk, GivesTheWindowItsWorkspaceFormAndNavigates) {
  RecordingApp app;
  ASSERT_TRUE(bootstrap_open_pelk(app).ok());
  // Nothing in the handover remembers an earlier call, so the six steps are expected twice, in the
  // same order.
  ASSERT_TRUE(bootstrap_open_pelk(app).ok()) << "a second call applies the same again";
  const std::vector<std::string> once = {"decorations on", "resizable on", "min 860x600", "size 1440x940", "center",
                                         "navigate http://127.0.0.1:3000"};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(app.main_window.ops, twice);
}

TEST(OpenPelk, FailuresStopAtTheFailingStep) {
  RecordingApp no_window;
  // Without a window the call has to fail before its first step, with its own text and not the
  // framework's.
  no_window.has_window = false;
  auto status = bootstrap_open_pelk(no_window);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text, "main window is not available");

  FailingWindowApp app("size");
  status = bootstrap_open_pelk(app);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text, "window refused size");
  // Center and navigate are missing as well as size: a window that could not be prepared is not
  // sent to the local server.
  EXPECT_EQ(app.window_.ops, (std::vector<std::string>{"decorations", "resizable", "min"}));
}

// Three calls on one flag: before the launch instant is noted, 1234 ms after it, and 50 ms later.
// Just the middle one may leave a record.
TEST(MarkWindowReady, FirstCallAfterTheLaunchRecordsTheTimeSinceLaunch) {
  TempDir dir;
  ScopedEnv root("PELK_RUNTIME_ROOT", dir.path().string());
  ScopedEnv channel("PELK_UPDATE_CHANNEL", "beta");
  RecordingApp app;
  ManualClock clock;
  LaunchInstant launched;
  std::atomic<bool> marked{false};

  // Before the launch instant: no effect, and the first call is not used up.
  ASSERT_TRUE(mark_window_ready(app, launched, marked, clock).ok());
  EXPECT_FALSE(marked.load());
  EXPECT_TRUE(records(dir.path()).empty());

  launched.set_once(clock.monotonic());
  // The duration has to come from the manual clock: the timer itself is started inside the call,
  // so without the explicit duration the 1234 ms before it would be lost.
  clock.advance(std::chrono::milliseconds(1234));
  ASSERT_TRUE(mark_window_ready(app, launched, marked, clock).ok());
  EXPECT_TRUE(marked.load());
  // If the third call had an effect, a second record with 1284 ms would appear.
  clock.advance(std::chrono::milliseconds(50));
  ASSERT_TRUE(mark_window_ready(app, launched, marked, clock).ok());

  auto recs = records(dir.path());
  ASSERT_EQ(recs.size(), 1u) << "only the first call records";
  EXPECT_EQ(recs[0]["phase"], "first-usable-window");
  EXPECT_EQ(recs[0]["outcome"], "ok");
  EXPECT_EQ(recs[0]["durationMs"], 1234);
  EXPECT_EQ(recs[0]["version"], "unknown") << "no runtime installed";
  EXPECT_EQ(recs[0]["channel"], "beta");
  EXPECT_TRUE(app.events().empty()) << "no pending activation, nothing published";
}

// The version in the record comes from the manifest of the runtime under "current". Its value is
// padded with blanks here, and the record must hold it trimmed: " 2.0.1 " becomes "2.0.1".
TEST(MarkWindowReady, VersionOfTheInstalledRuntime) {
  TempDir dir;
  ScopedEnv root("PELK_RUNTIME_ROOT", dir.path().string());
  fs::create_directories(dir.path() / "current");
  std::ofstream(dir.path() / "current" / "runtime-manifest.json")
      << R"({"pelkVersion": " 2.0.1 ", "entrypoints": {"server": "s", "pty": "p"}})";
  RecordingApp app;
  ManualClock clock;
  LaunchInstant launched;
  launched.set_once(clock.monotonic());
  std::atomic<bool> marked{false};
  ASSERT_TRUE(mark_window_ready(app, launched, marked, clock).ok());
  auto recs = records(dir.path());
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["version"], "2.0.1");
}

// With both variables unset there is no place to derive the root from.
TEST(MarkWindowReady, NoRuntimeRootRejectsAndKeepsTheFlag) {
  ScopedEnv root("PELK_RUNTIME_ROOT", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  RecordingApp app;
  ManualClock clock;
  LaunchInstant launched;
  launched.set_once(clock.monotonic());
  std::atomic<bool> marked{false};
  auto status = mark_window_ready(app, launched, marked, clock);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text, "HOME is not set");
  // The root is looked up before the flag is taken, so a failed call leaves the first record to a
  // later one.
  EXPECT_FALSE(marked.load());
}

// Both cases begin with the same pending activation and differ in whether the metrics file still
// exists when the window becomes usable.
TEST(MarkWindowReady, ConfirmsAPendingDesktopUpdate) {
  struct Case {
    const char* name;
    bool record_kept;
    bool published;
  } cases[] = {{"record present: updated is published", true, true},
               {"record gone: settled without publishing", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedEnv root("PELK_RUNTIME_ROOT", dir.path().string());
    desktop_update::begin_activation(dir.path(), "1.0.9", "stable");
    // Makes sure there is something to confirm; otherwise the check below that the activation file
    // is gone would pass without any work done.
    ASSERT_TRUE(desktop_update::read_pending_activation(dir.path()).has_value());
    // Takes away the record that begin_activation left but keeps update-activation.json, so the
    // activation is still pending without its record.
    if (!c.record_kept) fs::remove(dir.path() / "install-metrics.json");
    RecordingApp app;
    app.manage<desktop_update::DesktopUpdateCoordinator>();
    ManualClock clock;
    LaunchInstant launched;
    launched.set_once(clock.monotonic());
    std::atomic<bool> marked{false};
    ASSERT_TRUE(mark_window_ready(app, launched, marked, clock).ok());
    // The pending file goes in both cases, so a later start does not find the same activation
    // again.
    EXPECT_FALSE(fs::exists(dir.path() / "update-activation.json"));
    const auto events = app.events();
    // The size is asserted first because events[0] is read below when publishing is expected.
    ASSERT_EQ(events.size(), c.published ? 1u : 0u);
    if (c.published) {
      EXPECT_EQ(events[0].name, "pelk://desktop-update-state");
      EXPECT_EQ(events[0].payload["phase"], "updated");
      EXPECT_EQ(events[0].payload["availableVersion"], "1.0.9");
    }
  }
}

}  // namespace
}  // namespace pelk::bootstrap
