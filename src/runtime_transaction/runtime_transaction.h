// The install journal: per runtime version, how far the last install or repair got.
// One small JSON file per version, transactions/pelk-{version}.json under the runtime
// root, mode 0600, rewritten atomically at every checkpoint. Phases form a fixed order
// and a checkpoint never moves a journal back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace pelk::runtime_transaction {

// In their order, earliest first. The program writes only some of them (no
// "browser_cached", "browser_extracted", "boot_confirmed" or "rolled_back"), but every one
// is part of the order and is accepted when a journal is read.
enum class RuntimeTransactionPhase {
  ManifestAccepted,
  RuntimeCached,
  BrowserCached,
  RuntimeExtracted,
  BrowserExtracted,
  VersionInstalled,
  SmokePassed,
  Activated,
  BootConfirmed,
  RolledBack,
};

std::string_view phase_text(RuntimeTransactionPhase phase);
std::optional<RuntimeTransactionPhase> parse_phase(std::string_view text);

struct RuntimeTransaction {
  uint32_t schema = 1;
  std::string version;
  std::string channel;
  std::string runtime_sha256;  // lowercase hex of the runtime archive
  std::string browser_sha256;  // lowercase hex of the browser archive; empty when none
  RuntimeTransactionPhase phase = RuntimeTransactionPhase::ManifestAccepted;
};

// transactions/pelk-{version}.json under the root; the version is used as given.
std::filesystem::path journal_path(const std::filesystem::path& root, std::string_view version);

// Moves the transaction to the phase and rewrites its file. An earlier phase fails with
// "runtime transaction phase cannot move backwards" and changes nothing; the same phase
// again rewrites the file. The phase is set before the write, so after a failed write the
// caller's transaction already holds it.
Status checkpoint(const std::filesystem::path& root, RuntimeTransaction& transaction,
                  RuntimeTransactionPhase phase);

// Pretty JSON, keys "schema", "version", "channel", "runtimeSha256", "browserSha256",
// "phase", no trailing line break.
std::string serialize(const RuntimeTransaction& transaction);

// One JSON object with all six keys of the right types (others ignored); a phase outside
// the list makes the whole text unreadable. No further test: callers check schema/version.
Result<RuntimeTransaction> parse(std::string_view text);

// Reads and parses the version's journal.
Result<RuntimeTransaction> read(const std::filesystem::path& root, std::string_view version);

}  // namespace pelk::runtime_transaction
