#include "bootstrap/install_metrics.h"

#include <algorithm>

#include "bootstrap/runtime_root.h"

namespace pelk::bootstrap {

Result<install_telemetry::InstallMetrics> bootstrap_install_metrics() {
  auto root = runtime_root();
  if (!root) return root.error();
  return install_metrics_answer(*root);
}

install_telemetry::InstallMetrics install_metrics_answer(const std::filesystem::path& runtime_root) {
  auto metrics = install_telemetry::read(runtime_root);
  // Failures that kept this process from writing show only here, not in the file.
  metrics.recording_failures = std::max(metrics.recording_failures, install_telemetry::RECORDING_FAILURES.load());
  return metrics;
}

}  // namespace pelk::bootstrap
