// runtime_launch: starts the local services once per process.
#pragma once

#include "common/app_handle.h"
#include "common/result.h"

namespace pelk_desktop_lib {

// Runs on the async run time; the start of the services goes to the blocking pool.
pelk::Status runtime_launch(pelk::AppHandle& app);

}  // namespace pelk_desktop_lib
