// What the updater checks in a downloaded Debian package before it hands it to dpkg: that
// it is a Debian archive at all, and the package name and version its control file states.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace pelk::desktop_update {

struct DebControl {
  std::string package;
  std::string version;
  std::string architecture;
};

// True when the bytes start like a Debian binary package: an ar archive whose first member
// is "debian-binary".
bool looks_like_deb(std::string_view bytes);

// Reads the control file from the package's control.tar member (any compression).
Result<DebControl> read_deb_control(std::string_view bytes);

}  // namespace pelk::desktop_update
