// The body of the command `bootstrap_install_metrics`: the telemetry file as it stands,
// read without the lock, with "recordingFailures" raised to this process's own count.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "install_telemetry/install_metrics.h"

namespace pelk::bootstrap {

// Fails only when the runtime root cannot be resolved, with that error's text.
Result<install_telemetry::InstallMetrics> bootstrap_install_metrics();

// The answer for a given root.
install_telemetry::InstallMetrics install_metrics_answer(const std::filesystem::path& runtime_root);

}  // namespace pelk::bootstrap
