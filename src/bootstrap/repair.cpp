#include "bootstrap/repair.h"

#include <optional>
#include <system_error>

#include "bootstrap/browser_preparation.h"
#include "bootstrap/download.h"
#include "bootstrap/extract.h"
#include "bootstrap/fs_helpers.h"
#include "bootstrap/install.h"
#include "bootstrap/installer.h"
#include "bootstrap/progress.h"
#include "bootstrap/runtime_root.h"
#include "common/stderr_line.h"
#include "install_telemetry/phase_timer.h"
#include "runtime_transaction/runtime_transaction.h"

namespace pelk::bootstrap {
namespace fs = std::filesystem;
namespace {

using runtime_transaction::RuntimeTransaction;
using runtime_transaction::RuntimeTransactionPhase;

// The journal of this version, when there is a usable one; anything else means none.
std::optional<RuntimeTransaction> read_journal(const fs::path& root, const std::string& version) {
  auto journal = runtime_transaction::read(root, version);
  if (!journal || journal->schema != 1 || journal->version != version) return std::nullopt;
  return std::move(journal.value());
}

// A cached archive that is not the one the journal names is not repaired from.
bool archive_matches_journal(const fs::path& archive, const RuntimeTransaction& journal) {
  if (journal.runtime_sha256.empty()) return true;
  auto digest = hash_file(archive);
  return digest && equal_ignoring_case(digest->sha256, journal.runtime_sha256);
}

Result<BootstrapStatus> repair_version(AppHandle& app, const fs::path& root, const std::string& version,
                                       const ReleaseTrust& trust) {
  auto archive = artifact_cache_path(root, version, "runtime");
  if (!archive) return archive.error();
  if (!present(*archive)) return install_runtime_guarded(app, root, trust);

  auto journal = read_journal(root, version);

  phase(app, "unpacking", "Repairing Pelk " + version + " from the cached payload");
  const fs::path staging = repair_staging_dir(root, version);
  auto discard_archive_and_install = [&]() {
    remove_tree(staging);
    std::error_code ec;
    fs::remove(*archive, ec);
    return install_runtime_guarded(app, root, trust);
  };
  if (journal && !archive_matches_journal(*archive, *journal)) return discard_archive_and_install();

  remove_tree(staging);
  // Likewise an install of this version cut off by the end of its process.
  remove_tree(install_staging_dir(root, version));
  if (Status unpacked = extract_tar_gz(*archive, staging); !unpacked) {
    // A verified archive is the only way to repair offline: a local failure (a full disk,
    // an unwritable staging path) keeps it; only an archive that cannot be read goes.
    if (!read_tar_gz(*archive)) return discard_archive_and_install();
    return unpacked.error();
  }

  const fs::path node = node_binary(staging);
  const fs::path script = installer_script(staging);
  if (!present(node) || !present(script)) {
    remove_tree(staging);
    return install_runtime_guarded(app, root, trust);
  }

  phase(app, "activating", "Refreshing Pelk " + version + " access");
  // A journal that a completed install left past "version_installed" starts again from the
  // unpacked archive; otherwise every repair of that version would fail on the journal.
  if (journal && journal->phase >= RuntimeTransactionPhase::VersionInstalled) {
    journal->phase = RuntimeTransactionPhase::RuntimeExtracted;
    PELK_TRY(runtime_transaction::checkpoint(root, *journal, RuntimeTransactionPhase::RuntimeExtracted));
  }

  const fs::path release_dir = version_dir(root, version);
  if (present(release_dir) && !runtime_ready(root)) {
    std::error_code ec;
    fs::remove_all(release_dir, ec);
    if (ec) return os_error(ec.value());
  }

  if (Status installed = run_installer(node, script, {"install", fs::absolute(staging).string()}, root); !installed) {
    rollback_runtime(root, version, node, script);
    return installed.error();
  }
  if (journal) {
    PELK_TRY(runtime_transaction::checkpoint(root, *journal, RuntimeTransactionPhase::VersionInstalled));
    PELK_TRY(runtime_transaction::checkpoint(root, *journal, RuntimeTransactionPhase::SmokePassed));
  }
  if (Status activated = run_installer(node, script, {"activate", "pelk-" + version}, root); !activated) {
    rollback_runtime(root, version, node, script);
    return activated.error();
  }
  if (journal) PELK_TRY(runtime_transaction::checkpoint(root, *journal, RuntimeTransactionPhase::Activated));

  remove_tree(staging);
  phase(app, "ready", "Pelk " + version + " repaired");
  spawn_browser_preparation(app, root, version, channel());
  return status();
}

}  // namespace

void rollback_runtime(const fs::path& root, const std::string& version, const fs::path& node,
                      const fs::path& script) {
  auto timer = install_telemetry::PhaseTimer::start(root, "rollback-runtime", version, channel());
  Status rolled_back = run_installer(node, script, {"rollback"}, root);
  timer.settle(rolled_back ? install_telemetry::PhaseOutcome::Ok : install_telemetry::PhaseOutcome::Failed);
}

Result<BootstrapStatus> repair_runtime(AppHandle& app, const ReleaseTrust& trust) {
  auto root = runtime_root();
  if (!root) return root.error();
  auto guard = acquire_install_guard(*root);
  if (!guard) return guard.error();

  std::optional<std::string> version = installed_version(*root);
  if (!version) version = newest_cached_runtime_version(*root);
  if (!version) return install_runtime_guarded(app, *root, trust);  // nothing to repair from

  auto timer = install_telemetry::PhaseTimer::start(*root, "repair-runtime", *version, channel());
  auto result = repair_version(app, *root, *version, trust);
  timer.settle(result ? install_telemetry::PhaseOutcome::Ok : install_telemetry::PhaseOutcome::Failed);
  return result;
}

Result<json::OJson> bootstrap_repair(AppHandle& app) {
  auto answer = repair_runtime(app);
  if (!answer) {
    write_stderr_line("Pelk runtime repair failed: " + answer.error().text);
    return answer.error();
  }
  return to_json(*answer);
}

}  // namespace pelk::bootstrap
