// The runtime root and the release channel as this module uses them.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace pelk::desktop_update {

Result<std::filesystem::path> runtime_root();
std::string release_channel();

}  // namespace pelk::desktop_update
