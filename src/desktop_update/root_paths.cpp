/*
 * Resolves the runtime root and the release channel from environment variables, read afresh on
 * each call, with defaults for unset ones.
 */
#include "desktop_update/root_paths.h"

#include <cstdlib>

namespace pelk::desktop_update {

// Stand-in until the shared runtime-root helpers land; same rules.
Result<std::filesystem::path> runtime_root() {
  // Taken as it stands: ".pelk/runtime" is appended only to HOME.
  if (const char* root = std::getenv("PELK_RUNTIME_ROOT")) return std::filesystem::path(root);
  if (const char* home = std::getenv("HOME")) return std::filesystem::path(home) / ".pelk" / "runtime";
  return make_error("HOME is not set");
}

std::string release_channel() {
  const char* channel = std::getenv("PELK_UPDATE_CHANNEL");
  return channel ? std::string(channel) : std::string("stable");
}

}  // namespace pelk::desktop_update
