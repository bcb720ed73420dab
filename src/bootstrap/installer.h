// Runs the runtime release's own installer script with the release's own Node executable.
// The program never installs or activates a runtime itself: it unpacks the release and
// asks the script, one subcommand at a time ("install <dir>", "activate pelk-<v>",
// "prune", "rollback"), and judges only the exit status and standard error.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace pelk::bootstrap {

// Runs `node script args...` in the runtime root (the working directory when the root is
// empty), with PELK_RUNTIME_ROOT set to the root, standard input at end of file and both
// outputs captured; blocks until the child exits, without a time-out. The child gets the
// root, the executable and the script as absolute paths: it runs elsewhere than we do.
//   - cannot start or wait: "run packaged runtime installer: <system error>"
//   - non-zero exit or signal: "packaged runtime installer failed (<status>): <stderr>"
//     with stderr decoded lossily and trimmed; stdout is always dropped.
Status run_installer(const std::filesystem::path& node, const std::filesystem::path& script,
                     const std::vector<std::string>& args, const std::filesystem::path& runtime_root);

// "exit status: 3", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)", from a
// wait status as waitpid reports it.
std::string describe_exit_status(int wait_status);

}  // namespace pelk::bootstrap
