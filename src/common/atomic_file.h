// Atomic replacement of small state files: write a temporary sibling, set its mode, rename
// it over the target. Writers that share a temporary name are serialised inside the
// process, since several records are written by more than one thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace pelk::files {

// The temporary sibling for a target: the extension replaced by "tmp-<pid>"
// ("install-metrics.json" -> "install-metrics.tmp-4242").
std::filesystem::path temp_sibling(const std::filesystem::path& target);

struct AtomicWriteOptions {
  // Mode of the written file (0600 for the secrets-adjacent records); none keeps the umask's.
  std::optional<mode_t> mode;
  // Overrides the temporary name (the activation file uses "update-activation.json.tmp").
  std::optional<std::filesystem::path> temp_path;
  // The temporary file reaches the disk before the rename and the directory after it, so
  // that a power loss leaves the old file or the new one, never an empty one. For state
  // that nothing repairs (the trust state above all); telemetry and lock records go without.
  bool durable = false;
};

// Creates the parent directories, writes the bytes to the temporary sibling and renames it
// over the target. On failure before the rename the target is untouched and the temporary
// file removed; a durable write whose directory cannot be synced reports that failure with
// the new content already in place.
Status atomic_write(const std::filesystem::path& target, std::string_view bytes,
                    const AtomicWriteOptions& options = {});

// Creates a directory and its missing parents (mode 0777 before the umask). The empty
// path is the working directory, which exists: an empty runtime root is a valid root.
Status ensure_directories(const std::filesystem::path& dir);

// Writes all of the bytes to an open descriptor, retrying short and interrupted writes.
Status write_all(int fd, std::string_view bytes);

// Reads an open descriptor to its end, handing each block read into `buffer` to `sink`,
// retrying interrupted reads.
Status read_all(int fd, std::span<char> buffer, const std::function<void(std::string_view)>& sink);

// Reads a whole file. A missing file is an error of kind NotFound.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace pelk::files
