/*
 * Checks the JSON form of a progress report and the way it is sent. A recording app keeps the
 * events so that name and payload can be compared, and a throwing app shows that a failed delivery
 * does not reach the caller.
 */
#include "bootstrap/progress.h"

#include <gtest/gtest.h>

#include "support/recording_app.h"

namespace pelk::bootstrap {
namespace {

using pelk::testing::RecordingApp;

TEST(Progress, PayloadHasTheSixKeysInOrder) {
  // The byte count and the attempt are the largest values of their unsigned types, so a detour
  // through a signed or floating-point number would show in the digits.
  BootstrapProgress p{"retrying", "browsers", 18446744073709551615ull, 2048, 4294967295u,
                      "Download interrupted (reset); resuming in 2s"};
  EXPECT_EQ(json::dump_compact(to_json(p)),
            R"({"phase":"retrying","kind":"browsers","receivedBytes":18446744073709551615,"totalBytes":2048,)"
            R"("attempt":4294967295,"message":"Download interrupted (reset); resuming in 2s"})");
}

TEST(Progress, PhaseSendsARuntimeReportWithoutBytes) {
  RecordingApp app;
  phase(app, "unpacking", "Preparing Pelk 1.4.0");
  emit(app, BootstrapProgress{"downloading", "release", 0, 99, 1, "Fetching the latest access package"});
  auto events = app.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "pelk://bootstrap-progress");
  EXPECT_EQ(json::dump_compact(events[0].payload),
            R"({"phase":"unpacking","kind":"runtime","receivedBytes":0,"totalBytes":0,"attempt":0,"message":"Preparing Pelk 1.4.0"})");
  EXPECT_EQ(events[1].payload["kind"], "release");
  EXPECT_EQ(events[1].payload["totalBytes"], 99);
}

// A bridge whose delivery blows up: the report is dropped, the caller goes on.
class ThrowingApp final : public AppHandle {
 public:
  // Counted before the throw, so a report that was tried and dropped differs from one never sent.
  int attempts = 0;
  void emit(std::string_view, const json::OJson&) override {
    ++attempts;
    throw std::runtime_error("page gone");
  }
  WindowControl* window(std::string_view) override { return nullptr; }
  void spawn_async(std::function<void()>) override {}
  void spawn_blocking(std::function<void()>) override {}
  void run_on_main(std::function<void()>) override {}
  Status restart() override { return {}; }
  Result<std::filesystem::path> home_dir() override { return std::filesystem::path("/"); }
  std::string package_version() override { return "1.0.8"; }
  UpdaterPlugin* updater() override { return nullptr; }

 protected:
  void* state_slot(std::type_index) override { return nullptr; }
};

TEST(Progress, AFailedDeliveryIsDropped) {
  ThrowingApp app;
  phase(app, "ready", "Pelk 1.4.0 is installed");
  emit(app, BootstrapProgress{"downloading", "runtime", 1, 2, 1, ""});
  // One attempt comes from phase and one from the direct emit. Reaching this line shows that
  // neither exception escaped.
  EXPECT_EQ(app.attempts, 2);
}

}  // namespace
}  // namespace pelk::bootstrap
