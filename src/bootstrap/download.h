// Verified, resumable artifact downloads into the artifact cache.
//
// The body goes to a partial file beside the destination (pelk-1.2.0-runtime.tar.gz ->
// pelk-1.2.0-runtime.tar.part), which survives failed attempts and restarts and is resumed
// with a Range request. Only a partial file whose size and SHA-256 equal the signed values
// is renamed to the destination. Five attempts, with waits of 1, 2, 4 and 8 s between
// them; an attempt that stalls fails like any other. A destination that already verifies is
// used without any request.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "bootstrap/http_client.h"
#include "bootstrap/progress.h"
#include "bootstrap/release_manifest.h"
#include "common/app_handle.h"
#include "common/result.h"

namespace pelk::bootstrap {

inline constexpr uint32_t kDownloadAttempts = 5;
inline constexpr std::chrono::seconds kDownloadTimeout{1800};

// Receives "downloading" reports (one per body block) and "retrying" reports.
using DownloadProgressFn = std::function<void(const BootstrapProgress&)>;

struct DownloadPolicy {
  // Waits between attempts; tests pass their own.
  std::function<void(std::chrono::seconds)> sleep;
  std::chrono::milliseconds request_timeout = kDownloadTimeout;
  // An attempt that receives nothing for this long fails like any other and is resumed;
  // tests shorten it.
  std::chrono::milliseconds stall_limit = https::kStallLimit;
};

// The destination's partial file: its last extension replaced by "part".
std::filesystem::path partial_path_for(const std::filesystem::path& destination);

Result<std::filesystem::path> download_artifact_with_policy(HttpClient& client, const ReleaseArtifact& artifact,
                                                            const std::filesystem::path& destination,
                                                            const DownloadProgressFn& progress,
                                                            const DownloadPolicy& policy = {});

// The install's download: reports go to the pages as pelk://bootstrap-progress, with
// totalBytes at least size_floor; `attempts` is raised to the highest attempt reported.
Result<std::filesystem::path> download_artifact(AppHandle& app, HttpClient& client, const ReleaseArtifact& artifact,
                                                const std::filesystem::path& destination, uint64_t size_floor,
                                                uint32_t& attempts, const DownloadPolicy& policy = {});

struct FileDigest {
  std::string sha256;  // 64 lowercase hexadecimal digits
  uint64_t bytes = 0;
};

Result<FileDigest> hash_file(const std::filesystem::path& path);

// Exactly the artifact's size and SHA-256 (hex compared ignoring case).
bool payload_matches(const std::filesystem::path& path, const ReleaseArtifact& artifact);

}  // namespace pelk::bootstrap
