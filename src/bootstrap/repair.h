// The runtime repair: re-install the installed version (or the newest cached one) from its
// cached archive, without asking the release endpoint. It falls back to a full install
// when it cannot work from the cache, and runs the installer script's "rollback" when
// "install" or "activate" fails.
//
// Two departures from the plain reading, both to keep a repair from failing for good:
// - A completed install leaves the journal at "activated", and a checkpoint never moves
//   back; so a repair that finds the journal at "version_installed" or later restarts it at
//   "runtime_extracted" (same version, channel and digests) and checkpoints forward.
// - The cached archive is checked against the journal's digest before it is unpacked; an
//   archive that does not match, or that does not unpack, is deleted and a full install
//   runs in its place.
#pragma once

#include <filesystem>
#include <string>

#include "bootstrap/install.h"
#include "bootstrap/status.h"
#include "common/app_handle.h"
#include "common/json.h"
#include "common/result.h"

namespace pelk::bootstrap {

// The trust is that of the install it may fall back to.
Result<BootstrapStatus> repair_runtime(AppHandle& app, const ReleaseTrust& trust = {});

// Runs the script's "rollback"; the outcome only goes to the "rollback-runtime" record.
void rollback_runtime(const std::filesystem::path& root, const std::string& version,
                      const std::filesystem::path& node, const std::filesystem::path& script);

// The body of the command `bootstrap_repair`: the status, or the error's text alone after
// "Pelk runtime repair failed: " and the text went to standard error as one line (the
// command handler adds no line of its own for it).
Result<json::OJson> bootstrap_repair(AppHandle& app);

}  // namespace pelk::bootstrap
