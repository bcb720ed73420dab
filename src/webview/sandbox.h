// Whether WebKit's bubblewrap sandbox can confine the web processes on this machine.
// WebKit aborts the whole program when it cannot start a sandboxed web process, so the
// window layer asks this once, before its first web process, and runs without the sandbox
// (saying so on standard error) when the answer is no.
#pragma once

#include <future>

#include "common/result.h"

namespace pelk::webview {

// The programs WebKit runs for its sandbox (fixed where Debian's WebKitGTK looks).
inline constexpr const char* kBubblewrap = "/usr/bin/bwrap";
inline constexpr const char* kDbusProxy = "/usr/bin/xdg-dbus-proxy";

// Ok when bubblewrap is there and can make the namespaces WebKit asks for; else why not,
// in one line.
Status web_sandbox_available();

// The same check, begun at once on a thread of its own: bubblewrap takes tens to a couple of
// hundred milliseconds while the program starts, which the first web process would
// otherwise wait for.
class SandboxCheck {
 public:
  SandboxCheck();
  // Waits for the answer; asked once.
  Status result();

 private:
  std::future<Status> pending_;
};

}  // namespace pelk::webview
