/*
 * Works out where everything under the runtime root lives and reads back what is installed or
 * cached there. The root and the channel come from the environment through a lookup that callers
 * can replace. The path functions only join names and touch no file. The version for a repair
 * comes from the manifest under `current` or, failing that, from the names in the artifact cache;
 * `artifact_cache_path` then checks it, while the other path functions take the version as given.
 */
#include "bootstrap/runtime_root.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "common/atomic_file.h"
#include "common/json.h"
#include "common/unicode_text.h"

namespace pelk::bootstrap {
namespace {

constexpr std::string_view kPrefix = "pelk-";
// Must stay equal to what `artifact_cache_path` appends for the kind "runtime", or the cache
// listing no longer finds the archives stored under that name.
constexpr std::string_view kRuntimeSuffix = "-runtime.tar.gz";

// The part of runtime-manifest.json that installation relies on; any schema number.
struct InstalledManifest {
  std::string pelk_version;
  std::string server;
  std::string pty;
};

// All or nothing: an unreadable file, a missing version or a missing entrypoint each give none, so
// callers never see a half-filled manifest.
std::optional<InstalledManifest> read_installed_manifest(const fs::path& root) {
  auto text = files::read_file(runtime_manifest_path(current_dir(root)));
  if (!text) return std::nullopt;
  // As the local runtime's reading: only a known key given twice makes the file unreadable.
  static const json::DuplicateRule known_key_repeats =
      json::refuse_repeats_of({{"pelkVersion"}, {"entrypoints"}, {"entrypoints", "server"}, {"entrypoints", "pty"}});
  auto doc = json::parse_strict(*text, {.refuse_duplicate = known_key_repeats});
  if (!doc || !doc->is_object()) return std::nullopt;
  auto version = json::req_string(*doc, "pelkVersion");
  if (!version) return std::nullopt;
  auto entry = doc->find("entrypoints");
  if (entry == doc->end() || !entry->is_object()) return std::nullopt;
  auto server = json::req_string(*entry, "server");
  auto pty = json::req_string(*entry, "pty");
  if (!server || !pty) return std::nullopt;
  return InstalledManifest{std::move(*version), std::move(*server), std::move(*pty)};
}

// A version of spaces alone counts as no version; " 1.0.0 " comes back as "1.0.0".
std::optional<std::string> non_blank_version(const InstalledManifest& manifest) {
  auto trimmed = text::trim_unicode(manifest.pelk_version);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// `stat` follows links, so a link to a regular file passes, while a directory or a dangling link
// does not.
bool regular_file_at(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Spelled out as ASCII ranges, so the locale has no say. '/' is not among them, which keeps a
// version within one path component; ".." passes, but behind the prefix it is just the name
// "pelk-..".
bool is_safe_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '.' ||
         c == '_' || c == '-';
}

std::string versioned(std::string_view version) { return std::string(kPrefix) + std::string(version); }

}  // namespace

// A variable set to nothing gives an empty string, not none; only an unset one gives none. The
// value is copied because a later change of the environment may invalidate the pointer.
std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

Result<fs::path> runtime_root() { return runtime_root(process_env); }

// `PELK_RUNTIME_ROOT` is used as it stands and wins over `HOME`. With only HOME=/home/user the
// root is /home/user/.pelk/runtime.
Result<fs::path> runtime_root(const EnvLookup& env) {
  if (auto root = env("PELK_RUNTIME_ROOT")) return fs::path(*root);
  if (auto home = env("HOME")) return fs::path(*home) / ".pelk" / "runtime";
  return make_error("HOME is not set");
}

Result<fs::path> absolute_root(const fs::path& root) {
  std::error_code ec;
  // An empty root means the current directory, which is asked for directly.
  fs::path resolved = root.empty() ? fs::current_path(ec) : fs::absolute(root, ec);
  if (ec) return os_error(ec.value());
  return resolved;
}

std::string channel() { return channel(process_env); }

// A value that is not valid UTF-8 is treated like an unset one. Other values are passed on without
// a check against known channels.
std::string channel(const EnvLookup& env) {
  auto value = env("PELK_UPDATE_CHANNEL");
  if (value && text::valid_utf8(*value)) return *value;
  return "stable";
}

// Accepts 1 to 64 bytes: a version of 64 allowed characters passes, one of 65 fails.
Result<std::string> safe_version(std::string_view version) {
  bool ok = !version.empty() && version.size() <= 64 && std::all_of(version.begin(), version.end(), is_safe_char);
  if (!ok) return make_error("unsafe release version: " + std::string(version));
  return std::string(version);
}

// Checks both parts before they become a file name, but not whether the file exists. "1.0.0" and
// "runtime" give artifacts/pelk-1.0.0-runtime.tar.gz.
Result<fs::path> artifact_cache_path(const fs::path& root, std::string_view version, std::string_view kind) {
  PELK_TRY(safe_version(version));
  if (kind != "runtime" && kind != "browsers") return make_error("unsupported artifact kind: " + std::string(kind));
  return artifacts_dir(root) / (versioned(version) + "-" + std::string(kind) + ".tar.gz");
}

// Takes any directory with the release layout: `current` for the readiness check, or the staging
// directory a repair has just unpacked.
fs::path node_binary(const fs::path& release_dir) { return release_dir / "host" / "node" / "bin" / "node"; }

fs::path installer_script(const fs::path& release_dir) {
  return release_dir / "host" / "app" / "scripts" / "bootstrap-packaged-runtime.mjs";
}

// Looks at the manifest alone, so a runtime with missing files still reports its version; the
// repair relies on that to know what to restore.
std::optional<std::string> installed_version(const fs::path& root) {
  auto manifest = read_installed_manifest(root);
  if (!manifest) return std::nullopt;
  return non_blank_version(*manifest);
}

// Stricter than `installed_version`: the files that the manifest and the layout point to must
// exist as well.
bool runtime_ready(const fs::path& root) {
  auto manifest = read_installed_manifest(root);
  if (!manifest || !non_blank_version(*manifest)) return false;
  const fs::path current = current_dir(root);
  struct stat st;
  // Anything counts as the Node executable, a link only when its target exists.
  if (::stat(node_binary(current).c_str(), &st) != 0) return false;
  return regular_file_at(current / manifest->server) && regular_file_at(current / manifest->pty);
}

// Newest means last modified, not highest version: a 1.0.0 archive written after a 2.0.0 one wins.
// The version is cut from the file name and not checked here.
std::optional<std::string> newest_cached_runtime_version(const fs::path& root) {
  const fs::path dir = artifacts_dir(root);
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return std::nullopt;
  struct Candidate {
    std::string version;
    struct timespec mtime;
  };
  std::vector<Candidate> candidates;
  while (struct dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    // The length test keeps prefix and suffix from sharing the dash. "pelk-runtime.tar.gz" has 19
    // characters, starts and ends as required, but needs 5 + 15 = 20; without the test the
    // subtraction below would wrap around.
    if (!text::valid_utf8(name) || name.size() < kPrefix.size() + kRuntimeSuffix.size() ||
        !name.starts_with(kPrefix) || !name.ends_with(kRuntimeSuffix))
      continue;
    struct stat st;
    // Takes the time of the entry itself, not of a link's target, and passes over an entry that
    // has vanished since it was listed.
    if (::lstat((dir / std::string(name)).c_str(), &st) != 0) continue;
    // Copies the version out, since the next `readdir` may overwrite the name. For
    // "pelk-1.0.0-runtime.tar.gz" that is 25 - 5 - 15 = 5 characters from position 5.
    candidates.push_back(
        {std::string(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kRuntimeSuffix.size())), st.st_mtim});
  }
  ::closedir(listing);
  // Equal times keep the listing's order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    // Newest first; the nanoseconds decide only within the same second.
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    return a.mtime.tv_nsec > b.mtime.tv_nsec;
  });
  if (candidates.empty()) return std::nullopt;
  return candidates.front().version;
}

fs::path artifacts_dir(const fs::path& root) { return root / "artifacts"; }
// The different ending keeps an unfinished download out of `newest_cached_runtime_version`.
fs::path artifact_partial_path(const fs::path& root, std::string_view version, std::string_view kind) {
  return artifacts_dir(root) / (versioned(version) + "-" + std::string(kind) + ".tar.part");
}
fs::path staging_dir(const fs::path& root) { return root / "staging"; }
fs::path install_staging_dir(const fs::path& root, std::string_view version) {
  return staging_dir(root) / versioned(version);
}
// Kept apart from the install's directory of the same version, so "pelk-1.0.0-repair" can be
// removed without touching "pelk-1.0.0".
fs::path repair_staging_dir(const fs::path& root, std::string_view version) {
  return staging_dir(root) / (versioned(version) + "-repair");
}
// The process id gives two processes preparing the same version separate directories.
fs::path browser_staging_dir(const fs::path& root, std::string_view version, pid_t pid) {
  return staging_dir(root) / ("browsers-" + versioned(version) + "-" + std::to_string(pid));
}
fs::path transactions_dir(const fs::path& root) { return root / "transactions"; }
fs::path journal_path(const fs::path& root, std::string_view version) {
  return transactions_dir(root) / (versioned(version) + ".json");
}
fs::path update_dir(const fs::path& root) { return root / "update"; }
fs::path trust_state_path(const fs::path& root) { return update_dir(root) / "trust-state.json"; }
fs::path desktop_state_path(const fs::path& root) { return update_dir(root) / "desktop-state.json"; }
fs::path browsers_dir(const fs::path& root) { return root / "browsers"; }
fs::path readiness_path(const fs::path& root) { return browsers_dir(root) / "readiness.json"; }
fs::path browser_payload_dir(const fs::path& root, std::string_view version) {
  return browsers_dir(root) / versioned(version);
}
fs::path locks_dir(const fs::path& root) { return root / "locks"; }
fs::path install_metrics_path(const fs::path& root) { return root / "install-metrics.json"; }
fs::path activation_path(const fs::path& root) { return root / "update-activation.json"; }
fs::path versions_dir(const fs::path& root) { return root / "versions"; }
fs::path version_dir(const fs::path& root, std::string_view version) { return versions_dir(root) / versioned(version); }
fs::path current_dir(const fs::path& root) { return root / "current"; }
// Expects a release directory such as `current`, not the runtime root.
fs::path runtime_manifest_path(const fs::path& release_dir) { return release_dir / "runtime-manifest.json"; }

}  // namespace pelk::bootstrap
