/*
 * Runs the metrics command against a temporary runtime root and compares its answers as compact
 * JSON text. One test takes a single root through an unreadable file and then a valid one, and the
 * other leaves the root unresolvable. Both work by changing the environment of the test process.
 */
#include "bootstrap/install_metrics.h"

#include <stdlib.h>

#include <fstream>

#include <gtest/gtest.h>

#include "bootstrap/runtime_root.h"
#include "support/temp_dir.h"

namespace pelk::bootstrap {
namespace {

using pelk::testing::TempDir;
namespace telemetry = pelk::install_telemetry;

TEST(InstallMetricsCommand, AnswersTheFileWithThisProcessCounter) {
  TempDir dir;
  ::setenv("PELK_RUNTIME_ROOT", dir.path().c_str(), 1);
  std::ofstream(telemetry::metrics_path(dir.path())) << "not json";
  // The counter belongs to the whole process and may already be above zero, so the expectation
  // loads it instead of writing 3.
  telemetry::RECORDING_FAILURES.fetch_add(3);

  auto answer = bootstrap_install_metrics();
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  // Text that does not parse counts as no records and zero stored failures, so the larger of the
  // two counts is this process's.
  EXPECT_EQ(json::dump_compact(telemetry::to_json(*answer)),
            R"({"schema":1,"records":[],"droppedRecords":0,"recordingFailures":)" +
                std::to_string(telemetry::RECORDING_FAILURES.load()) + "}");
  // The raised count is the answer's, not the file's.
  {
    std::ifstream in(telemetry::metrics_path(dir.path()));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "not json");
  }

  // A larger stored count wins; records come back compact, "bytes" left out when absent.
  std::ofstream(telemetry::metrics_path(dir.path()), std::ios::trunc)
      << R"({"schema":1,"records":[{"operationId":"a","pid":7,"phase":"app-launch","outcome":"ok","durationMs":0,)"
         R"("bytes":null,"attempts":1,"atMs":5,"version":"","channel":"stable","platform":"linux","arch":"x64"}],)"
         R"("recordingFailures":18446744073709551615})";
  // The stored count is the largest 64-bit unsigned value, which no process count can exceed.
  answer = bootstrap_install_metrics();
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(json::dump_compact(telemetry::to_json(*answer)),
            R"({"schema":1,"records":[{"operationId":"a","pid":7,"phase":"app-launch","outcome":"ok","durationMs":0,)"
            R"("attempts":1,"atMs":5,"version":"","channel":"stable","platform":"linux","arch":"x64"}],)"
            R"("droppedRecords":0,"recordingFailures":18446744073709551615})");
  ::unsetenv("PELK_RUNTIME_ROOT");
}

TEST(InstallMetricsCommand, RejectsWithoutARuntimeRoot) {
  // Read before the variable is removed, because the last step puts it back for later tests.
  const auto home = process_env("HOME");
  ::unsetenv("PELK_RUNTIME_ROOT");
  ::unsetenv("HOME");
  auto answer = bootstrap_install_metrics();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().text, "HOME is not set");
  if (home) ::setenv("HOME", home->c_str(), 1);
}

}  // namespace
}  // namespace pelk::bootstrap
