// Start-up: assembles the application on the web-view layer and hands the main thread to
// its event loop.
#pragma once

#include "common/app_handle.h"

namespace pelk_desktop_lib {

// Never returns: the event loop ends the process, and every start-up failure stops it
// with exit status 101.
[[noreturn]] void run();

// The setup hook: runs once on the main thread after the window `main` exists and before
// any page call is handled.
void setup_application(pelk::AppHandle& app);

}  // namespace pelk_desktop_lib
