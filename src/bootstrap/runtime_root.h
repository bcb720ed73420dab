// Where the runtime's files live: the runtime root, the release channel, valid release
// versions, and the names of everything under the root. The read-only questions about
// the installed runtime (version, readiness, newest cached archive) never fail: any read
// or parse failure answers none or false.
//
// Layout under the root (each writer creates the directory it writes into):
//   artifacts/      pelk-{v}-{kind}.tar.gz, and pelk-{v}-{kind}.tar.part while downloading
//   staging/        pelk-{v} (install), pelk-{v}-repair, browsers-pelk-{v}-{pid}
//   transactions/   pelk-{v}.json, one install journal per version
//   update/         trust-state.json, desktop-state.json
//   browsers/       readiness.json and one payload directory pelk-{v} per version
//   locks/          {name}.lock
//   install-metrics.json, update-activation.json
//   versions/pelk-{v}, current/   owned by the runtime's installer script
//
// The per-version helpers take a version that already passed `safe_version` (or came
// through `artifact_cache_path`); they do not check it again.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace pelk::bootstrap {

namespace fs = std::filesystem;

// Reads one environment variable: its raw bytes, or none when unset. Tests pass their own.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// PELK_RUNTIME_ROOT unchanged when set (the empty text included); otherwise
// $HOME/.pelk/runtime; otherwise the error "HOME is not set".
Result<fs::path> runtime_root();
Result<fs::path> runtime_root(const EnvLookup& env);

// The root as an absolute path, for children that run in another directory (the installer
// script in the root, the services in theirs): a root named relative to our working
// directory, the empty one being that directory, would name other places from there.
Result<fs::path> absolute_root(const fs::path& root);

// PELK_UPDATE_CHANNEL unchanged (not trimmed, empty included) when set and valid UTF-8;
// otherwise "stable".
std::string channel();
std::string channel(const EnvLookup& env);

// The version itself when it is 1 to 64 of [A-Za-z0-9+._-]; else
// "unsafe release version: {version}".
Result<std::string> safe_version(std::string_view version);

// artifacts/pelk-{version}-{kind}.tar.gz; the version is checked first, then the kind
// ("runtime" or "browsers"). Touches nothing on disk.
Result<fs::path> artifact_cache_path(const fs::path& root, std::string_view version, std::string_view kind);

// Inside a runtime release directory (an unpacked archive, or `current`).
fs::path node_binary(const fs::path& release_dir);
fs::path installer_script(const fs::path& release_dir);

// The trimmed "pelkVersion" of current/runtime-manifest.json, or none.
std::optional<std::string> installed_version(const fs::path& root);
// Whether `current` holds a runtime that can be started: a readable manifest with a
// non-blank version, the Node executable, and the server and PTY entry points as files.
bool runtime_ready(const fs::path& root);
// The version named by the most recently modified artifacts/pelk-*-runtime.tar.gz, not
// validated (callers go through artifact_cache_path).
std::optional<std::string> newest_cached_runtime_version(const fs::path& root);

// Layout.
fs::path artifacts_dir(const fs::path& root);
fs::path artifact_partial_path(const fs::path& root, std::string_view version, std::string_view kind);
fs::path staging_dir(const fs::path& root);
fs::path install_staging_dir(const fs::path& root, std::string_view version);
fs::path repair_staging_dir(const fs::path& root, std::string_view version);
fs::path browser_staging_dir(const fs::path& root, std::string_view version, pid_t pid);
fs::path transactions_dir(const fs::path& root);
fs::path journal_path(const fs::path& root, std::string_view version);
fs::path update_dir(const fs::path& root);
fs::path trust_state_path(const fs::path& root);
fs::path desktop_state_path(const fs::path& root);
fs::path browsers_dir(const fs::path& root);
fs::path readiness_path(const fs::path& root);
fs::path browser_payload_dir(const fs::path& root, std::string_view version);
fs::path locks_dir(const fs::path& root);
fs::path install_metrics_path(const fs::path& root);
fs::path activation_path(const fs::path& root);
fs::path versions_dir(const fs::path& root);
fs::path version_dir(const fs::path& root, std::string_view version);
fs::path current_dir(const fs::path& root);
// runtime-manifest.json at the top of a release directory.
fs::path runtime_manifest_path(const fs::path& release_dir);

}  // namespace pelk::bootstrap
