#include "lib/runtime_launch.h"

namespace pelk_desktop_lib {

// Placeholder until the local runtime supervision lands.
pelk::Status runtime_launch(pelk::AppHandle&) { return pelk::make_error("runtime_launch is not available yet"); }

}  // namespace pelk_desktop_lib
