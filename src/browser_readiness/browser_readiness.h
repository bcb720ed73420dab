// The state of the managed browser payload on disk:
//   browsers/readiness.json         one record, for the runtime version marked last
//   browsers/pelk-{version}/        the unpacked payload of a version, with
//     pelk-browser-manifest.json    the files that must be there, with size and SHA-256
// The stored record says how far preparation got; the effective state corrects it by
// verifying the payload file by file. Readers never fail: unreadable state is absent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace pelk::browser_readiness {

enum class BrowserState { Preparing, Ready, Error, Unavailable };

std::string_view state_text(BrowserState state);
std::optional<BrowserState> parse_state(std::string_view text);

// Every message a record can carry, but the failure text, which is
// kUnavailableMessagePrefix followed by the cause.
inline constexpr std::string_view kPreparingMessage = "Preparing browser features";
inline constexpr std::string_view kReadyMessage = "Browser features are ready";
inline constexpr std::string_view kNoBuildMessage = "This release has no managed browser build for this platform";
inline constexpr std::string_view kNoDownloadMessage = "No verified browser download is available yet";
inline constexpr std::string_view kUnavailableMessagePrefix = "Browser features are unavailable: ";

inline constexpr std::string_view kManifestName = "pelk-browser-manifest.json";

// The verified download a payload comes from.
struct BrowserArtifactRef {
  std::string url;
  std::string sha256;  // lowercase hex
  uint64_t size_bytes = 0;
  bool operator==(const BrowserArtifactRef&) const = default;
};

struct BrowserReadiness {
  uint32_t schema = 1;
  std::string version;
  BrowserState state = BrowserState::Preparing;
  std::string message;
  uint32_t attempts = 0;  // "preparing" markings since the version's record began
  int64_t updated_at_ms = 0;
  std::optional<BrowserArtifactRef> artifact;

  // A record made now: schema 1, no attempts, no artifact.
  static BrowserReadiness make(std::string version, BrowserState state, std::string message);
  bool operator==(const BrowserReadiness&) const = default;
};

// Keys "schema", "version", "state", "message", "attempts", "updatedAtMs" and, when
// present, "artifact" {"url","sha256","sizeBytes"}. Written pretty to readiness.json and
// compact inside command answers.
json::OJson to_json(const BrowserReadiness& record);
// The reading rules of readiness.json; the schema is not checked here.
Result<BrowserReadiness> parse_readiness(std::string_view text);

struct BrowserFile {
  std::string path;  // relative to the payload directory, "/" separated
  uint64_t size_bytes = 0;
  std::string sha256;  // lowercase hex
  bool operator==(const BrowserFile&) const = default;
};

struct BrowserManifest {
  uint32_t schema = 1;
  std::string version;
  std::vector<BrowserFile> required;  // sorted by path bytes
};

json::OJson to_json(const BrowserManifest& manifest);
Result<BrowserManifest> parse_manifest(std::string_view text);

// browsers/pelk-{version} under the root; the version is used unchanged.
std::filesystem::path browser_root(const std::filesystem::path& root, std::string_view version);
std::filesystem::path readiness_path(const std::filesystem::path& root);

// The stored record; none when missing, unreadable or not schema 1.
std::optional<BrowserReadiness> read(const std::filesystem::path& root);
// Replaces readiness.json atomically through readiness.tmp-{pid}.
Status write(const std::filesystem::path& root, const BrowserReadiness& record);

// Stores a record for the version: attempts carried over from the same version's record
// (plus one for "preparing"), the given artifact or else that record's. Answers what it
// stored. Markings in one process never interleave their read, change and write.
Result<BrowserReadiness> mark(const std::filesystem::path& root, std::string_view version, BrowserState state,
                              std::string_view message, std::optional<BrowserArtifactRef> artifact = std::nullopt);

// The outcome of a preparation that may have outlived its version's record: like mark, but
// when the stored record now names another version (an install recorded its own intent
// meanwhile) that record stays, and the answer is the record that was not stored.
Result<BrowserReadiness> mark_unless_superseded(const std::filesystem::path& root, std::string_view version,
                                                BrowserState state, std::string_view message);

// The stored record corrected by the disk: a payload that verifies reads "ready", a
// stored "ready" whose payload does not reads "preparing". Writes nothing.
BrowserReadiness effective_state(const std::filesystem::path& root, std::string_view version);

// Whether the version's payload manifest names at least one file and every listed file
// has its size and SHA-256.
bool browsers_installed(const std::filesystem::path& root, std::string_view version);

// SHA-256 of a file, streamed, as 64 lowercase hex digits.
Result<std::string> hash_file(const std::filesystem::path& path);

// Appends the regular files under `directory` (executables only, when asked), with paths
// relative to `base`. Symbolic links and special files are skipped.
Status collect_files(const std::filesystem::path& directory, const std::filesystem::path& base,
                     bool executables_only, std::vector<BrowserFile>& files);

// Writes pelk-browser-manifest.json at the top of an unpacked payload: its executables,
// or all its regular files when none is executable. A payload without any regular file
// is refused, since an empty list would never verify.
Status write_manifest(const std::filesystem::path& directory, std::string_view version);

}  // namespace pelk::browser_readiness
