// The runtime install: fetch and verify the signed release manifest, hold it against the
// replay floor, download and verify the runtime archive, unpack it into staging, let the
// release's installer script "install" and "activate" it, raise the floor, prune, and
// start the browser payload's preparation in the background. Progress goes to the page,
// each completed phase to the journal, and the download, extraction and activation to the
// install telemetry. A failure ends the install where it happened; nothing is rolled back.
//
// Installs and repairs are kept apart: one at a time in the process (a mutex), and one at
// a time per runtime root across processes (the lock "runtime-install"). Without that, two
// of them would write the same partial download, staging directory and journal.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "bootstrap/release_manifest.h"
#include "bootstrap/status.h"
#include "common/app_handle.h"
#include "common/json.h"
#include "common/result.h"

namespace pelk::bootstrap {

inline constexpr std::string_view kInstallLockName = "runtime-install";
// A second instance gives up after this long, with the lock's own text.
inline constexpr std::chrono::milliseconds kInstallLockWait{750};
inline constexpr std::chrono::milliseconds kInstallLockHeartbeat{10'000};

// Held for a whole install or repair. Dropping it stops the heartbeat, releases the lock
// file and then the process mutex.
class InstallGuard {
 public:
  InstallGuard(InstallGuard&&) noexcept;
  InstallGuard& operator=(InstallGuard&&) noexcept;
  ~InstallGuard();

 private:
  struct State;
  explicit InstallGuard(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  friend Result<InstallGuard> acquire_install_guard(const std::filesystem::path& root);
};

// Waits for the process's other install or repair, then for the lock under the root (up
// to kInstallLockWait).
Result<InstallGuard> acquire_install_guard(const std::filesystem::path& root);

// The release keys an install believes: the built-in bundle, unless a test brings its own.
struct ReleaseTrust {
  std::string trusted_keys{TRUSTED_UPDATE_KEYS};
};

// The whole install, guard included.
Result<BootstrapStatus> install_runtime(AppHandle& app, const ReleaseTrust& trust = {});
// The install's steps for a caller that already holds the guard (a repair falling back).
Result<BootstrapStatus> install_runtime_guarded(AppHandle& app, const std::filesystem::path& root,
                                                const ReleaseTrust& trust);

// The body of the command `bootstrap_install`: the new status, or the error's text alone.
Result<json::OJson> bootstrap_install(AppHandle& app);

}  // namespace pelk::bootstrap
