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

// At most this much of a helper's standard output or error is kept; the rest is read and
// dropped, so the helper never blocks on a full pipe.
inline constexpr size_t kMaxCapturedBytes = 64 * 1024;

// Runs argv[0] (an absolute path) with those arguments, the given standard input and the
// process environment; answers the exit status, or an error when it could not be started.
// stdout_text and stderr_text, when given, receive the child's standard output and error
// (each up to kMaxCapturedBytes); a stream not captured is this program's own.
Result<int> run_program(const std::vector<std::string>& argv, std::string_view stdin_text,
                        std::string* stdout_text, std::string* stderr_text = nullptr);

}  // namespace pelk::desktop_update
