/*
 * Gathers a snapshot of the runtime from the disk and turns it into JSON. bootstrap_status calls
 * status, which resolves the root and hands it with the channel to status_of. Failure is possible
 * only while the root is resolved, since the later questions answer none or false.
 */
#include "bootstrap/status.h"

#include "bootstrap/runtime_root.h"
#include "common/utf8_lossy.h"

namespace pelk::bootstrap {
namespace fs = std::filesystem;
namespace br = browser_readiness;

json::OJson to_json(const BootstrapStatus& s) {
  json::OJson j;
  j["ready"] = s.ready;
  j["launchable"] = s.launchable;
  // The key is present even without an installed version, with null as its value.
  j["installedVersion"] = s.installed_version ? json::OJson(*s.installed_version) : json::OJson(nullptr);
  j["runtimeRoot"] = s.runtime_root;
  j["channel"] = s.channel;
  j["repairable"] = s.repairable;
  j["browsers"] = br::to_json(s.browsers);
  return j;
}

BootstrapStatus status_of(const fs::path& root, const std::string& channel) {
  BootstrapStatus s;
  s.installed_version = installed_version(root);
  s.ready = runtime_ready(root);
  s.launchable = s.ready;
  if (!s.ready) {
    // The same candidate a repair would work on; the archive is only looked for here.
    std::optional<std::string> candidate = s.installed_version ? s.installed_version : newest_cached_runtime_version(root);
    if (candidate) {
      auto archive = artifact_cache_path(root, *candidate, "runtime");
      std::error_code ec;
      // Testing ok() first keeps a refused version such as 1/0 from being dereferenced; with ec,
      // exists answers false on an error instead of throwing.
      s.repairable = archive.ok() && fs::exists(*archive, ec);
    }
  }
  s.browsers = s.installed_version
                   ? br::effective_state(root, *s.installed_version)
                   : br::BrowserReadiness::make("", br::BrowserState::Preparing, std::string(br::kPreparingMessage));
  s.runtime_root = text::utf8_lossy(root.string());
  s.channel = channel;
  return s;
}

Result<BootstrapStatus> status() {
  auto root = runtime_root();
  if (!root) return root.error();
  return status_of(*root, channel());
}

Result<json::OJson> bootstrap_status() {
  auto s = status();
  if (!s) return s.error();
  return to_json(*s);
}

}  // namespace pelk::bootstrap
