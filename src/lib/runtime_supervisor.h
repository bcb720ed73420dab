// RuntimeSupervisor: managed state, a mutex over the running local services. Only
// runtime_launch touches it. It is never destroyed, so the children outlive the window.
#pragma once

#include <mutex>
#include <optional>

#include "local_runtime/process.h"

namespace pelk_desktop_lib {

struct RuntimeSupervisor {
  std::mutex mu;
  // None until the local services have been started (or found already running).
  std::optional<pelk::local_runtime::RuntimeChildren> children;
};

}  // namespace pelk_desktop_lib
