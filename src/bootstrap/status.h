// The one-glance answer about the runtime: ready to start or not, which version, where
// the root is, the channel, whether a broken runtime can be repaired from the download
// cache, and the browser payload's readiness. Built from the disk at every call; writes
// nothing and emits nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "browser_readiness/browser_readiness.h"
#include "common/json.h"
#include "common/result.h"

namespace pelk::bootstrap {

struct BootstrapStatus {
  bool ready = false;
  bool launchable = false;  // always equal to ready
  std::optional<std::string> installed_version;
  std::string runtime_root;  // the root as text, invalid UTF-8 replaced
  std::string channel;
  // Not ready, and the cached runtime archive of the repair candidate (the installed
  // version, else the newest cached one) exists.
  bool repairable = false;
  browser_readiness::BrowserReadiness browsers;
};

// Exactly "ready", "launchable", "installedVersion", "runtimeRoot", "channel",
// "repairable", "browsers", in that order.
json::OJson to_json(const BootstrapStatus& status);

// The status of the runtime root; the only failure is that of resolving the root.
Result<BootstrapStatus> status();
// The same for a given root and channel.
BootstrapStatus status_of(const std::filesystem::path& root, const std::string& channel);

// The body of the synchronous command `bootstrap_status`.
Result<json::OJson> bootstrap_status();

}  // namespace pelk::bootstrap
