// Semantic versions (major.minor.patch, optional pre-release and build) and their
// precedence, which decides whether the update endpoint's release is newer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace pelk::desktop_update {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty for a release
  std::string build;             // ignored by precedence
};

Result<SemVer> parse_semver(std::string_view text);

// <0, 0 or >0 by precedence; build metadata does not count.
int compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace pelk::desktop_update
