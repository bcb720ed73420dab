// Progress reports of long runtime operations, sent to the pages on
// "pelk://bootstrap-progress". Advisory: an operation never depends on delivery, and a
// report that cannot be built or sent is dropped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/app_handle.h"
#include "common/json.h"

namespace pelk::bootstrap {

inline constexpr std::string_view kProgressEvent = "pelk://bootstrap-progress";

struct BootstrapProgress {
  // "manifest", "release", "downloading", "retrying", "unpacking", "activating", "ready",
  // "browsers-ready".
  std::string phase;
  // "runtime", "release" or "browsers".
  std::string kind = "runtime";
  uint64_t received_bytes = 0;
  uint64_t total_bytes = 0;
  uint32_t attempt = 0;
  std::string message;
};

bool operator==(const BootstrapProgress& a, const BootstrapProgress& b);

// The event payload: exactly the six keys, in the field order.
json::OJson to_json(const BootstrapProgress& progress);

// A "runtime" report without byte counts.
void phase(AppHandle& app, std::string_view phase, std::string_view message);
void emit(AppHandle& app, const BootstrapProgress& progress);

}  // namespace pelk::bootstrap
