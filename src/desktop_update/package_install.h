// Installs a verified Debian package: written into a private temporary directory, hashed
// again just before dpkg sees it, then "dpkg -i" through pkexec, or, when that fails,
// through "sudo -S" with a password asked by a zenity or kdialog dialog. Every helper runs
// by absolute path with a fixed argument list, never through a shell or PATH; the password
// goes only to sudo's standard input and is wiped afterwards.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/run_program.h"

namespace pelk::desktop_update {

struct InstallCommands {
  // Root test builds install with dpkg directly.
  bool direct = false;
  std::filesystem::path dpkg = "/usr/bin/dpkg";
  std::filesystem::path pkexec = "/usr/bin/pkexec";
  std::filesystem::path sudo = "/usr/bin/sudo";
  std::filesystem::path zenity = "/usr/bin/zenity";
  std::filesystem::path kdialog = "/usr/bin/kdialog";
};

Status install_deb_package(std::string_view package, const InstallCommands& commands);

}  // namespace pelk::desktop_update
