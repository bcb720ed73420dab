#include "bootstrap/browser_preparation.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <thread>

#include "bootstrap/extract.h"
#include "bootstrap/fs_helpers.h"
#include "bootstrap/http_client.h"
#include "bootstrap/progress.h"
#include "bootstrap/runtime_root.h"
#include "install_telemetry/phase_timer.h"
#include "process_lock/process_lock.h"

namespace pelk::bootstrap {
namespace fs = std::filesystem;
namespace br = browser_readiness;

std::mutex BROWSER_PREPARATION;

namespace {

using br::BrowserState;

// Spawned preparations still running, so that tests can wait for them.
std::mutex g_spawned_mutex;
std::condition_variable g_spawned_done;
int g_spawned = 0;

// The rules a release manifest applies to its artifacts, applied again to the copy kept in
// readiness.json: that file is not signed, so whatever it names must at least be a
// credential-free HTTPS download with a full digest and a real size.
bool download_is_usable(const br::BrowserArtifactRef& a) {
  const bool hex = a.sha256.size() == 64 && std::all_of(a.sha256.begin(), a.sha256.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                   });
  return a.url.rfind("https://", 0) == 0 && a.url.find('@') == std::string::npos && hex && a.size_bytes > 0;
}

// Staging directories of this version's preparations in processes that ended before they
// could clear them (killed, or the machine went down). The caller holds the version's lock,
// so no other process prepares into them; a live process's directory is left alone all the
// same, in case its lock was taken over.
void remove_leftover_staging(const fs::path& root, const std::string& version) {
  const std::string prefix = browser_staging_dir(root, version, 0).filename().string();
  const std::string stem = prefix.substr(0, prefix.size() - 1);  // "browsers-pelk-{v}-"
  std::error_code ec;
  for (fs::directory_iterator it(staging_dir(root), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= stem.size() || name.compare(0, stem.size(), stem) != 0) continue;
    const std::string pid_text = name.substr(stem.size());
    if (pid_text.size() > 9 || pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    if (pid != ::getpid() && pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM)) continue;
    remove_tree(it->path());
  }
}

// Steps of the preparation that can fail, in order; the first failure ends them.
Status fetch_and_install(AppHandle* app, const fs::path& root, const std::string& version,
                         const ReleaseArtifact& artifact, const process_lock::ProcessLock& lock, uint32_t& attempts,
                         const BrowserPreparationOptions& options) {
  auto client = http_client();
  if (!client) return client.error();
  auto archive = artifact_cache_path(root, version, "browsers");
  if (!archive) return archive.error();

  DownloadProgressFn on_progress = [&](const BootstrapProgress& event) {
    attempts = std::max(attempts, event.attempt);
    process_lock::refresh_owner(lock.path(), lock.owner());
    if (app) emit(*app, event);
  };
  auto downloaded = download_artifact_with_policy(*client, artifact, *archive, on_progress, options.download);
  if (!downloaded) return downloaded.error();

  const fs::path staging = browser_staging_dir(root, version, ::getpid());
  const fs::path payload = br::browser_root(root, version);
  remove_tree(staging);
  Status placed = [&]() -> Status {
    PELK_TRY(extract_tar_gz(*archive, staging));
    PELK_TRY(br::write_manifest(staging, version));
    std::error_code ec;
    fs::create_directories(payload.parent_path(), ec);
    if (ec) return os_error(ec.value());
    // Another process may have finished the same payload meanwhile: its copy stands.
    if (br::browsers_installed(root, version)) {
      remove_tree(staging);
      return {};
    }
    remove_tree(payload);
    fs::rename(staging, payload, ec);
    if (ec) return os_error(ec.value());
    return {};
  }();
  // A failed run clears its own staging directory; nothing else would ever remove it,
  // since later runs only clear the one named after their own process id.
  if (!placed) remove_tree(staging);
  return placed;
}

}  // namespace

Result<br::BrowserReadiness> prepare_browsers(AppHandle* app, const fs::path& root, const std::string& version,
                                              const std::string& channel, const BrowserPreparationOptions& options) {
  std::lock_guard<std::mutex> one_at_a_time(BROWSER_PREPARATION);

  auto lock = process_lock::ProcessLock::acquire(root, "browsers-" + version, kBrowserLockWait);
  if (!lock) return br::effective_state(root, version);
  // Declared after the lock, so it stops before the lock is released.
  process_lock::Heartbeat heartbeat = lock->start_heartbeat_every(kBrowserHeartbeat);
  remove_leftover_staging(root, version);

  if (br::browsers_installed(root, version))
    return br::mark(root, version, BrowserState::Ready, br::kReadyMessage);

  std::optional<br::BrowserReadiness> previous = br::read(root);
  if (!previous || previous->version != version)
    return br::mark(root, version, BrowserState::Error, br::kNoDownloadMessage);
  if (previous->state == BrowserState::Unavailable) return std::move(*previous);
  if (!previous->artifact || !download_is_usable(*previous->artifact))
    return br::mark(root, version, BrowserState::Error, br::kNoDownloadMessage);

  auto preparing = br::mark(root, version, BrowserState::Preparing, br::kPreparingMessage);
  if (!preparing) return preparing.error();

  const br::BrowserArtifactRef& ref = *previous->artifact;
  ReleaseArtifact artifact{"linux", "x64", std::string("browsers"), ref.url, ref.sha256, ref.size_bytes};

  auto timer = install_telemetry::PhaseTimer::start(root, "browser-ready", version, channel);
  timer.set_bytes(ref.size_bytes);
  uint32_t attempts = 1;

  Status outcome = fetch_and_install(app, root, version, artifact, *lock, attempts, options);

  timer.set_attempts(attempts);
  timer.settle(outcome ? install_telemetry::PhaseOutcome::Ok : install_telemetry::PhaseOutcome::Failed);

  // An install of another version may have recorded its own download while this run
  // went on: its record is the one the next preparation needs, so it stays.
  if (outcome) {
    if (app) phase(*app, "browsers-ready", br::kReadyMessage);
    return br::mark_unless_superseded(root, version, BrowserState::Ready, br::kReadyMessage);
  }
  if (br::browsers_installed(root, version))
    return br::mark_unless_superseded(root, version, BrowserState::Ready, br::kReadyMessage);
  return br::mark_unless_superseded(root, version, BrowserState::Error,
                                    std::string(br::kUnavailableMessagePrefix) + outcome.error().text);
}

void spawn_browser_preparation(AppHandle& app, const fs::path& root, const std::string& version,
                               const std::string& channel) {
  {
    std::lock_guard<std::mutex> guard(g_spawned_mutex);
    ++g_spawned;
  }
  auto finished = [] {
    std::lock_guard<std::mutex> guard(g_spawned_mutex);
    --g_spawned;
    g_spawned_done.notify_all();
  };
  try {
    std::thread([&app, root, version, channel, finished] {
      try {
        (void)prepare_browsers(&app, root, version, channel);
      } catch (...) {
        // Nothing may escape the thread; the record keeps whatever state was stored.
      }
      finished();
    }).detach();
  } catch (...) {
    finished();  // the thread could not be started: the preparation simply does not run
  }
}

void wait_for_spawned_browser_preparations() {
  std::unique_lock<std::mutex> guard(g_spawned_mutex);
  g_spawned_done.wait(guard, [] { return g_spawned == 0; });
}

void record_browser_intent(const fs::path& root, const std::string& version,
                           const std::optional<ReleaseArtifact>& artifact) {
  if (artifact) {
    (void)br::mark(root, version, BrowserState::Preparing, br::kPreparingMessage,
                   br::BrowserArtifactRef{artifact->url, lowercase(artifact->sha256), artifact->size_bytes});
  } else {
    (void)br::mark(root, version, BrowserState::Unavailable, br::kNoBuildMessage);
  }
}

Result<json::OJson> bootstrap_prepare_browsers(AppHandle& app) {
  auto root = runtime_root();
  if (!root) return root.error();
  auto version = installed_version(*root);
  if (!version) return make_error("no installed runtime to prepare browsers for");
  auto record = prepare_browsers(&app, *root, *version, channel());
  if (!record) return record.error();
  return br::to_json(*record);
}

Result<json::OJson> bootstrap_browser_status() {
  auto root = runtime_root();
  if (!root) return root.error();
  return br::to_json(br::effective_state(*root, installed_version(*root).value_or("")));
}

}  // namespace pelk::bootstrap
