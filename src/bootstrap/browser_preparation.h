// Browser preparation: makes the managed browser payload of an installed runtime version
// ready. It downloads the archive that the readiness record names (verified against its
// size and SHA-256), unpacks it into staging/browsers-pelk-{v}-{pid}, writes the payload
// manifest and moves the directory to browsers/pelk-{v}, keeping readiness.json, a
// "browser-ready" telemetry record and the page's progress events up to date.
//
// One run at a time per process (BROWSER_PREPARATION, waited for without limit) and per
// version across processes (the lock "browsers-{v}", waited for 750 ms, heartbeat every
// 10 s and on every download event). A process that cannot take the lock answers the
// current effective readiness instead.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "bootstrap/download.h"
#include "bootstrap/release_manifest.h"
#include "browser_readiness/browser_readiness.h"
#include "common/app_handle.h"
#include "common/json.h"
#include "common/result.h"

namespace pelk::bootstrap {

// Guards no data: held by one preparation from its first step to its last.
extern std::mutex BROWSER_PREPARATION;

inline constexpr std::chrono::milliseconds kBrowserLockWait{750};
inline constexpr std::chrono::milliseconds kBrowserHeartbeat{10'000};

struct BrowserPreparationOptions {
  // The download's retry waits and time-out; tests shorten the waits.
  DownloadPolicy download;
};

// Blocks on the caller's thread. Without an application handle no event is emitted. The
// channel only labels the telemetry record. Answers an error only when writing
// readiness.json fails; a failed preparation answers a record in the state "error".
Result<browser_readiness::BrowserReadiness> prepare_browsers(AppHandle* app, const std::filesystem::path& root,
                                                             const std::string& version, const std::string& channel,
                                                             const BrowserPreparationOptions& options = {});

// Runs prepare_browsers on a detached thread of its own and drops its result. The handle
// must outlive the thread (the application's does).
void spawn_browser_preparation(AppHandle& app, const std::filesystem::path& root, const std::string& version,
                               const std::string& channel);

// Waits until every preparation started by spawn_browser_preparation has ended. The
// program never waits for them; tests do before they tear down their handle and root.
void wait_for_spawned_browser_preparations();

// During an install: the release's browser download becomes "preparing" with that
// artifact, or the record becomes "unavailable". A failed write is ignored.
void record_browser_intent(const std::filesystem::path& root, const std::string& version,
                           const std::optional<ReleaseArtifact>& artifact);

// The body of the blocking command `bootstrap_prepare_browsers`.
Result<json::OJson> bootstrap_prepare_browsers(AppHandle& app);
// The body of the synchronous command `bootstrap_browser_status`: the effective readiness
// of the installed version (the empty version when none); prepares and writes nothing.
Result<json::OJson> bootstrap_browser_status();

}  // namespace pelk::bootstrap
