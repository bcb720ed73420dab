// runtime_launch: starts the local services once per process. A desktop update scheduled
// for the next launch gets its chance first; then local_runtime::start runs on the blocking
// pool and its children are kept in RuntimeSupervisor for the rest of the process.
#pragma once

#include <functional>

#include "common/app_handle.h"
#include "common/result.h"
#include "local_runtime/process.h"

namespace pelk_desktop_lib {

// Runs on the async run time; the start of the services goes to the blocking pool. Calls
// that overlap a running launch wait for its outcome and answer with it, so a process never
// starts two sets of services.
pelk::Status runtime_launch(pelk::AppHandle& app);

// The same, with the start and the pre-launch update step given (tests pass their own).
using StartServices = std::function<pelk::Result<pelk::local_runtime::RuntimeChildren>(pelk::AppHandle&)>;
using BeforeLaunch = std::function<void(pelk::AppHandle&)>;
pelk::Status runtime_launch(pelk::AppHandle& app, const StartServices& start, const BeforeLaunch& before_launch);

}  // namespace pelk_desktop_lib
