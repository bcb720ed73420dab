#include "webview/sandbox.h"

#include <unistd.h>

#include <string>

#include "common/run_program.h"

namespace pelk::webview {
namespace {

constexpr std::chrono::seconds kCheckTime{5};

// The namespaces a web process gets (users, processes, network, IPC, host name), with a
// /proc and /dev of its own, running a program that does nothing.
Status bubblewrap_runs() {
  std::string said;
  auto status = run_program({kBubblewrap, "--ro-bind", "/", "/", "--proc", "/proc", "--dev", "/dev", "--unshare-all",
                             "--die-with-parent", "true"},
                            {}, nullptr, &said, kCheckTime);
  if (!status) return status.error();
  if (*status == 0) return {};
  // Its complaint, if any, is one short line.
  said = said.substr(0, said.find('\n'));
  if (!said.empty()) return make_error(said);
  return make_error("bubblewrap exited with status " + std::to_string(*status));
}

}  // namespace

SandboxCheck::SandboxCheck() : pending_(std::async(std::launch::async, web_sandbox_available)) {}

Status SandboxCheck::result() {
  try {
    return pending_.get();
  } catch (const std::exception& e) {
    return make_error(std::string("the check of the sandbox failed: ") + e.what());
  }
}

Status web_sandbox_available() {
  if (::access(kBubblewrap, X_OK) != 0) return make_error(std::string(kBubblewrap) + " is missing (package bubblewrap)");
  if (::access(kDbusProxy, X_OK) != 0)
    return make_error(std::string(kDbusProxy) + " is missing (package xdg-dbus-proxy)");
  return bubblewrap_runs();
}

}  // namespace pelk::webview
