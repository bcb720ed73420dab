/*
 * Carries out the install command from the guard to the final status. bootstrap_install calls
 * install_runtime, which finds the root, takes the guard and runs install_runtime_guarded; a
 * caller that already holds the guard enters at that last step. There the verified manifest
 * supplies the version, the artifacts and the replay value that the later steps use, and each
 * checkpoint follows the work it stands for. The first error returns at once, except from pruning,
 * whose result is dropped.
 */
#include "bootstrap/install.h"

#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "bootstrap/browser_preparation.h"
#include "bootstrap/download.h"
#include "bootstrap/extract.h"
#include "bootstrap/fs_helpers.h"
#include "bootstrap/http_client.h"
#include "bootstrap/installer.h"
#include "bootstrap/progress.h"
#include "bootstrap/release_manifest.h"
#include "bootstrap/runtime_root.h"
#include "common/clock.h"
#include "browser_readiness/browser_readiness.h"
#include "common/atomic_file.h"
#include "install_telemetry/phase_timer.h"
#include "process_lock/process_lock.h"
#include "runtime_transaction/runtime_transaction.h"
#include "update_trust_state/trust_state.h"

namespace pelk::bootstrap {
namespace fs = std::filesystem;
namespace {

// One mutex for the process, created on first use. It is not recursive, so a thread that holds the
// guard must not acquire it again; that is why install_runtime_guarded exists.
std::mutex& install_mutex() {
  static std::mutex mu;
  return mu;
}

Status create_root(const fs::path& root) { return files::ensure_directories(root); }

}  // namespace

// What the guard owns. Members are destroyed in reverse order after the destructor's body, so the
// mutex, declared first, is released last: another thread of this process can go on once the lock
// is gone.
struct InstallGuard::State {
  std::unique_lock<std::mutex> in_process;
  std::optional<process_lock::ProcessLock> lock;
  std::optional<process_lock::Heartbeat> heartbeat;
  ~State() {
    heartbeat.reset();  // the heartbeat stops before the lock goes
    lock.reset();
  }
};

// These members are defined here because the header only declares State, and unique_ptr needs the
// complete type to destroy it.
InstallGuard::InstallGuard(std::unique_ptr<State> state) : state_(std::move(state)) {}
InstallGuard::InstallGuard(InstallGuard&&) noexcept = default;
InstallGuard& InstallGuard::operator=(InstallGuard&&) noexcept = default;
InstallGuard::~InstallGuard() = default;

// Takes the mutex first and without a time limit, then the lock under the root. If the lock is
// refused, state goes out of scope and frees the mutex. The guard has to be dropped on the thread
// that acquired it, as a std::mutex must be unlocked by its owner.
Result<InstallGuard> acquire_install_guard(const fs::path& root) {
  auto state = std::make_unique<InstallGuard::State>();
  state->in_process = std::unique_lock<std::mutex>(install_mutex());
  auto lock = process_lock::ProcessLock::acquire(root, std::string(kInstallLockName), kInstallLockWait);
  if (!lock) return lock.error();
  state->lock.emplace(std::move(lock.value()));
  // Started from the lock in its final place inside state, which stays at the same address when
  // the guard is moved.
  state->heartbeat.emplace(state->lock->start_heartbeat_every(kInstallLockHeartbeat));
  return InstallGuard(std::move(state));
}

Result<BootstrapStatus> install_runtime(AppHandle& app, const ReleaseTrust& trust) {
  auto root = runtime_root();
  if (!root) return root.error();
  PELK_TRY(create_root(*root));
  // Stays in scope until the return below, so the guard covers the whole install.
  auto guard = acquire_install_guard(*root);
  if (!guard) return guard.error();
  return install_runtime_guarded(app, *root, trust);
}

Result<BootstrapStatus> install_runtime_guarded(AppHandle& app, const fs::path& root, const ReleaseTrust& trust) {
  using runtime_transaction::RuntimeTransactionPhase;
  using install_telemetry::PhaseTimer;

  // Repeated for callers that come here directly; install_runtime has already done it.
  PELK_TRY(create_root(root));
  const std::string release_channel = channel();
  auto client = http_client();
  if (!client) return client.error();

  phase(app, "manifest", "Checking for the latest signed Pelk release");
  auto body = fetch_signed_manifest(*client, release_channel);
  if (!body) return body.error();
  // Nothing is taken from the body before this check passes. The current time goes in as an
  // argument, next to the channel and the keys.
  auto manifest = verify_signed_manifest(*body, release_channel, trust.trusted_keys, unix_now_ms());
  if (!manifest) return manifest.error();
  // A reference into manifest, which therefore has to stay unchanged to the end of the function.
  const std::string& version = manifest->version;

  auto not_before = update_trust_state::parse_not_before_ms(manifest->not_before);
  if (!not_before) return not_before.error();
  auto floor = update_trust_state::load(root);
  if (!floor) return floor.error();
  // Checked before the journal is written and before any download, so a replayed manifest changes
  // neither. The same not_before becomes the new floor after activation.
  PELK_TRY(update_trust_state::ensure_not_replayed(*floor, release_channel, *not_before));

  phase(app, "release",
        "Pelk " + version + " for linux/x64; the installer will verify every downloaded byte before activation");

  const auto runtime_artifact = select_runtime_artifact(*manifest);
  if (!runtime_artifact) return runtime_artifact.error();
  // May be empty: a release without a browser payload still installs, and the journal then holds
  // an empty checksum for it.
  const auto browser_artifact = select_artifact(manifest->artifacts, "browsers");

  // A journal left by an earlier install of this version is replaced from its first phase.
  runtime_transaction::RuntimeTransaction journal;
  journal.schema = 1;
  journal.version = version;
  journal.channel = release_channel;
  journal.runtime_sha256 = lowercase(runtime_artifact->sha256);
  journal.browser_sha256 = browser_artifact ? lowercase(browser_artifact->sha256) : "";
  journal.phase = RuntimeTransactionPhase::ManifestAccepted;
  PELK_TRY(runtime_transaction::checkpoint(root, journal, RuntimeTransactionPhase::ManifestAccepted));

  const uint64_t size = runtime_artifact->size_bytes;
  emit(app, BootstrapProgress{"downloading", "release", 0, size, 1, "Fetching the latest access package"});

  fs::path archive;
  {
    auto timer = PhaseTimer::start(root, "download-runtime", version, release_channel);
    timer.set_bytes(size);
    // Filled in by the download and read whether it succeeded or not, so the record shows the
    // attempts of a failed one too.
    uint32_t attempts = 1;
    auto destination = artifact_cache_path(root, version, "runtime");
    if (!destination) return destination.error();  // the unsettled timer records "interrupted"
    auto downloaded = download_artifact(app, *client, *runtime_artifact, *destination, size, attempts);
    timer.set_attempts(attempts);
    // Settled before the error returns; otherwise a failed download would be recorded as
    // interrupted.
    timer.settle(downloaded ? install_telemetry::PhaseOutcome::Ok : install_telemetry::PhaseOutcome::Failed);
    if (!downloaded) return downloaded.error();
    archive = *downloaded;
  }
  PELK_TRY(runtime_transaction::checkpoint(root, journal, RuntimeTransactionPhase::RuntimeCached));

  record_browser_intent(root, version, browser_artifact);

  phase(app, "unpacking", "Preparing Pelk " + version);
  const fs::path staging = install_staging_dir(root, version);
  // Clears what a failed install of this version left behind, since an early return keeps its
  // staging directory. Old files would otherwise mix with the new ones.
  remove_tree(staging);
  // A repair of this version cut off by the end of its process left its own staging
  // directory; nothing else would ever remove it.
  remove_tree(repair_staging_dir(root, version));
  {
    auto timer = PhaseTimer::start(root, "extract-runtime", version, release_channel);
    Status extracted = extract_tar_gz(archive, staging);
    timer.settle(extracted ? install_telemetry::PhaseOutcome::Ok : install_telemetry::PhaseOutcome::Failed);
    if (!extracted) return extracted.error();
  }
  PELK_TRY(runtime_transaction::checkpoint(root, journal, RuntimeTransactionPhase::RuntimeExtracted));

  const fs::path node = node_binary(staging);
  const fs::path script = installer_script(staging);
  // Both are needed for the next steps, so an archive that unpacked well but lacks one of them
  // stops here, before any process is started.
  if (!present(node) || !present(script))
    return make_error("downloaded runtime is missing its bundled Node or installer script");

  // The release installs itself with its own Node and script from staging. The absolute path keeps
  // the argument independent of the child's working directory.
  PELK_TRY(run_installer(node, script, {"install", fs::absolute(staging).string()}, root));
  PELK_TRY(runtime_transaction::checkpoint(root, journal, RuntimeTransactionPhase::VersionInstalled));
  PELK_TRY(runtime_transaction::checkpoint(root, journal, RuntimeTransactionPhase::SmokePassed));

  phase(app, "activating", "Activating Pelk " + version);
  {
    auto timer = PhaseTimer::start(root, "activate-runtime", version, release_channel);
    // Activation names the installed version, not the staging path: version 2.0.1 gives
    // "pelk-2.0.1".
    Status activated = run_installer(node, script, {"activate", "pelk-" + version}, root);
    timer.settle(activated ? install_telemetry::PhaseOutcome::Ok : install_telemetry::PhaseOutcome::Failed);
    if (!activated) return activated.error();
  }
  PELK_TRY(runtime_transaction::checkpoint(root, journal, RuntimeTransactionPhase::Activated));

  // The floor rises only once the release is active, so a failed install can be retried.
  PELK_TRY(update_trust_state::record_accepted(root, release_channel, *not_before));

  // Not earlier, because both installer runs use Node and the script from this directory.
  remove_tree(staging);

  // Prune with the now current runtime's own script; its outcome does not matter.
  const fs::path current = current_dir(root);
  const fs::path current_node = node_binary(current);
  const fs::path current_script = installer_script(current);
  // A runtime without these two files skips pruning, and the install still succeeds.
  if (present(current_script) && present(current_node))
    (void)run_installer(current_node, current_script, {"prune"}, root);

  phase(app, "ready", "Pelk " + version + " is installed");
  // Comes after activation and the ready message, so a slow browser payload does not hold up the
  // runtime.
  spawn_browser_preparation(app, root, version, release_channel);
  // Read anew, so the caller gets the state after the install.
  return status();
}

Result<json::OJson> bootstrap_install(AppHandle& app) {
  auto answer = install_runtime(app);
  if (!answer) return answer.error();
  return to_json(*answer);
}

}  // namespace pelk::bootstrap
